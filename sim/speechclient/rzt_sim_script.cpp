// Reading the stand-in's script: one directive a line, tokens split on blanks, a free text last.
#include "rzt_sim_script.h"

#include <cstdlib>
#include <sstream>

namespace rztsim {

namespace {

// Succeeds only when strtol consumes the whole text, so "20005" is read while "12x" and "" are
// refused. On failure *out keeps its former value.
bool toInt(const std::string& text, long* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0') return false;
    *out = value;
    return true;
}

// Splits off the first blank-separated word of rest (rest keeps what follows, leading blanks gone).
std::string nextWord(std::string& rest) {
    size_t start = rest.find_first_not_of(" \t");
    if (start == std::string::npos) {
        rest.clear();
        return std::string();
    }
    size_t end = rest.find_first_of(" \t", start);
    // With rest "0 23001 bad", start is 0 and end is 1, so the word is "0" and rest becomes "23001
    // bad".
    std::string word = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (end == std::string::npos) {
        rest.clear();
    } else {
        size_t next = rest.find_first_not_of(" \t", end);
        rest = next == std::string::npos ? std::string() : rest.substr(next);
    }
    return word;
}

// "<return> [<code>|none] [<info>]"
bool parseCompletion(std::string rest, CompletionScript* out) {
    // Filled locally and copied out at the very end, so a line that fails halfway leaves the
    // caller's earlier values untouched.
    CompletionScript c;
    long value = 0;
    if (!toInt(nextWord(rest), &value)) return false;
    c.returnCode = static_cast<int>(value);
    std::string code = nextWord(rest);
    if (code == "none") {
        c.callsBack = false;
    } else if (!code.empty()) {
        if (!toInt(code, &value)) return false;
        c.callbackCode = static_cast<int>(value);
    }
    // Two words are gone by now and the remainder keeps its inner blanks: "0 23001 bad grammar"
    // gives return code 0, callback code 23001 and info "bad grammar".
    if (!rest.empty()) {
        c.hasInfo = true;
        c.info = rest;
    }
    *out = c;
    return true;
}

// Reads key=number options in any order until an answer word ends the line. Without an answer word
// the session stays Silent, the default; an unknown key or a bad number refuses the line and
// leaves *out alone.
bool parseSession(std::string rest, SessionScript* out) {
    SessionScript s;
    bool answered = false;
    while (!rest.empty() && !answered) {
        // result= takes the rest of the line as it is, blanks included.
        if (rest.compare(0, 7, "result=") == 0) {
            s.answer = Answer::Result;
            s.text = rest.substr(7);
            answered = true;
            break;
        }
        std::string word = nextWord(rest);
        size_t eq = word.find('=');
        // For a word without '=' eq is npos, so key becomes the whole word and value is empty.
        std::string key = word.substr(0, eq);
        std::string value = eq == std::string::npos ? std::string() : word.substr(eq + 1);
        long number = 0;
        if (key == "empty" && eq == std::string::npos) {
            s.answer = Answer::Empty;
            answered = true;
        } else if (key == "silent" && eq == std::string::npos) {
            s.answer = Answer::Silent;
            answered = true;
        } else if (key == "error" && toInt(value, &number)) {
            s.answer = Answer::Error;
            s.errorCode = static_cast<int>(number);
            // nextWord has already cut "error=23008" off, so rest is the detail, such as "no match
            // at all", or empty.
            s.text = rest;
            // This test also fills number for the branches below, so it has to stay ahead of them.
            // Bare words other than empty and silent end here too, since their value is empty.
            answered = true;
        } else if (!toInt(value, &number)) {
            return false;
        } else if (key == "begin") {
            s.beginCode = static_cast<int>(number);
        } else if (key == "register") {
            s.registerCode = static_cast<int>(number);
        } else if (key == "write") {
            s.writeCode = static_cast<int>(number);
        } else if (key == "end") {
            s.endCode = static_cast<int>(number);
        } else if (key == "eos") {
            s.eosBytes = number;
        } else if (key == "status") {
            s.resultStatus = static_cast<int>(number);
        } else {
            return false;
        }
    }
    *out = s;
    return true;
}

}  // namespace

// A line that cannot be read is noted in problems and reading goes on, so one bad line does not
// cost the others.
Script parseScript(const std::string& text) {
    Script script;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Blank and comment lines count as well, so that a reported number matches the line in the
        // script text.
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string rest = line;
        std::string directive = nextWord(rest);
        if (directive.empty() || directive[0] == '#') continue;
        bool ok = true;
        if (directive == "login") {
            long value = 0;
            ok = toInt(nextWord(rest), &value) && rest.empty();
            if (ok) script.loginCode = static_cast<int>(value);
        } else if (directive == "build") {
            // A later readable line of the same kind replaces this one, whereas session lines add
            // up in their order.
            ok = parseCompletion(rest, &script.build);
        } else if (directive == "lexicon") {
            ok = parseCompletion(rest, &script.lexicon);
        } else if (directive == "session") {
            SessionScript session;
            ok = parseSession(rest, &session);
            if (ok) script.sessions.push_back(session);
        }
        // Other directives belong to calls this library does not answer yet: skipped.
        if (!ok) script.problems.push_back("line " + std::to_string(number) + ": " + line);
    }
    return script;
}

}  // namespace rztsim
