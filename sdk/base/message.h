// The record that carries work between the SDK's threads. A value: a copy shares the object.
#pragma once

#include <cstdint>
#include <string>

#include "ref_base.h"

struct Message {
    Message() = default;
    explicit Message(int32_t what_, int32_t intArg1_ = 0, int32_t intArg2_ = 0, std::string str_ = std::string(),
                     android::StrongRef<android::RefBase> obj_ = android::StrongRef<android::RefBase>())
        : what(what_), intArg1(intArg1_), intArg2(intArg2_), str(std::move(str_)), obj(std::move(obj_)) {}

    int32_t what = 0;
    int32_t intArg1 = 0;
    int32_t intArg2 = 0;
    std::string str;
    android::StrongRef<android::RefBase> obj;  // a queued message keeps its object alive
};
