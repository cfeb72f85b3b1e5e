// The SDK's one-byte XOR mask: it obscures the local cache file, "enlog" log values, the deflated
// session-log cache and the gzip body of the session-log upload. Whoever reads any of them back
// (the receiver of uploaded session logs included) must use this same value.
#pragma once

#include <string>

constexpr int kObscureMask = 0x5A;

// Every byte XOR-ed with the low byte of mask; applying it twice restores the text.
void xorBytes(std::string& text, int mask);
// Base64 of the text XOR-ed with kObscureMask: how log lines carry texts that hold the application id.
std::string makeEnlogText(const std::string& text);
