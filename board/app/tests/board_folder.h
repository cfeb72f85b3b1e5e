// A temporary board files' folder (CORVANE_SYSTEM_DIR) holding the files the daemon loads at
// start-up, for tests that run the daemon's units in the test process.
#ifndef CORVANE_APP_TESTS_BOARD_FOLDER_H
#define CORVANE_APP_TESTS_BOARD_FOLDER_H

#include "board_files.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// Builds a throwaway folder with small placeholder files and points the SYSTEM_DIR_ENV variable at
// it for as long as the object lives. The variable belongs to the whole process, so two of these
// objects must not overlap: the first one destroyed would unset it for the other.
class BoardFolder {
public:
    static constexpr const char* kKeyword = "IRF1\nderid;nCM:600\n";

    BoardFolder() {
        // mkdtemp replaces the X's in place, so this must be a writable array.
        char t[] = "/tmp/corvane-board-XXXXXX";
        if (mkdtemp(t) != nullptr) m_sDir = t;
        Write("cae.ini", "[CAE]\n");
        Write("mlp.bin", "acoustic model");
        Write("filler.txt", "filler");
        Write("keyword.irf", kKeyword);
        Write("gram.bin", "grammar");
        setenv(SYSTEM_DIR_ENV, (m_sDir + "/").c_str(), 1);
    }
    ~BoardFolder() {
        unsetenv(SYSTEM_DIR_ENV);
        // With an error code remove_all reports failure without throwing, which a destructor must
        // not do.
        std::error_code ec;
        std::filesystem::remove_all(m_sDir, ec);
    }
    std::string Path(const std::string& name) const { return m_sDir + "/" + name; }
    void Write(const std::string& name, const std::string& content) const {
        // The temporary stream closes at the end of the statement, so the content is written out
        // before Write returns; earlier content is replaced.
        std::ofstream(Path(name), std::ios::binary) << content;
    }
    std::string Read(const std::string& name) const {
        std::ifstream in(Path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool Exists(const std::string& name) const { return std::filesystem::exists(Path(name)); }

private:
    std::string m_sDir;
};

#endif
