// The data sender's log lines: session channel, tag "DataSender".
#pragma once

#include "logger.h"

#define SENDER_LOG(level, ...) xelu::Logger::printLog(true, xelu::Logger::level, DataSender::TAG, __LINE__, __VA_ARGS__)
