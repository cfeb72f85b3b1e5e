// A fresh folder under the system's temp folder for one test, removed with everything in it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// Owns its folder for as long as it lives. Copying is ruled out because each copy's destructor
// would remove the same folder.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the chosen name over the six X characters, so it needs a writable string.
        std::string pattern = (std::filesystem::temp_directory_path() / "xelu_test_XXXXXX").string();
        const char* made = mkdtemp(pattern.data());
        path_ = made != nullptr ? std::string(made) + "/" : std::string();
    }
    ~TempDir() {
        // With an error code remove_all reports a failure instead of throwing out of a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Ends with "/".
    const std::string& path() const { return path_; }

    std::string write(const std::string& name, const std::string& bytes) const {
        const std::string file = path_ + name;
        // The temporary stream closes at the end of this statement, so the bytes can be read once
        // write returns.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        return file;
    }
    static std::string read(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        // A file that cannot be opened reads as an empty string.
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string path_;
};
