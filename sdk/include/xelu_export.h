// XELU_API marks what libxelu exports: the classes and functions of these headers. Everything else in
// the library is built hidden, so an application sees the SDK's interface and none of its internals
// (nor the libraries the SDK is built on, which the application may load in versions of its own).
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define XELU_API __attribute__((visibility("default")))
#else
#define XELU_API
#endif
