// The SDK sample's main (the program xelu_sample and the object xeluMain): the tester does the rest.
#include "xelu_sample.h"

int main() {
    {
        XELUTester tester;
        tester.test();
    }
    return 0;
}
