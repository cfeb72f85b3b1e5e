// DemoListener: the sample's listener; its handler comes with libXELUTester.so.
#include "xelu_sample.h"

DemoListener::DemoListener() : mFileHelper(new FileUtil::DataFileHelper("")) {}

DemoListener::~DemoListener() { delete mFileHelper; }
