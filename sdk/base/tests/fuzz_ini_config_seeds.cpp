// Writes the seed corpus of fuzz_ini_config: an rzt.cfg with every section the SDK reads, the same
// with CRLF line ends and a byte-order mark, the grammar's edge lines, and lines longer than a
// recursing matcher could take.
// usage: fuzz_ini_config_seeds <directory>
#include <cstdio>
#include <string>

namespace {

// Replaces any existing file; the folder must already exist. fclose comes first in the result so
// that it runs even after a short write, and its own answer counts because buffered bytes may fail
// only then.
bool write(const std::string& dir, const std::string& name, const std::string& data) {
    FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    return std::fclose(f) == 0 && ok;
}

// Expects bare line feeds: a text that already has CRLF would get a second carriage return.
std::string crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

}  // namespace

// Exits with 2 when the folder is not given, 1 when a seed could not be written and 0 otherwise.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    // Includes the keys the fuzz target asks for by name, such as result_timeout and xelu-level,
    // so mutations start close to those lookups.
    const std::string full =
        "# SDK configuration\n"
        "[xelu]\n"
        "xelu_up_url = wss://cloud.test:443/xelu/v2.1/upload.do\n"
        "xelu_chid_url=https://cloud.test/v1.1/server/register\n"
        "result_timeout = 5000\n"
        "up_ack_timeout = 1500\n"
        "sync_data_timeout = 3000\n"
        "ca_path = /etc/ssl/certs\n"
        "aes_key_table = 00112233445566778899aabbccddeeff\n"
        "sessinfo_file_num = 5\n"
        "[logger]\n"
        "xelu-level = 1\n"
        "xelu-file = xelu.log\n"
        "xelu-maxsize = 104857600\n"
        "[host]\n"
        "cloud.test = 127.0.0.1, 127.0.0.2\n"
        "[def_host]\n"
        "cloud.test = 127.0.0.3\n";
    const std::string edges =
        "k = v before any header\n[a b]\n[ a]\n[]\n[ok] trailing\nk=\nk =   \n-x = 1\na:b = 2\nk y = 3\n"
        "a.b-c_d = 1\nk = v = w\n  #[t]\n##end##\nk\xC3\xA9=v\n[s]\x0b\nk\x0c= v\n=v\n[[x]]\n";
    // Stops at the first failed write, leaving later seeds unwritten. The 9,000-byte names and
    // values are far above the 96-byte limit for comparing with the reference, so they exercise
    // the parser alone. The last seed gives its length explicitly because its text contains NUL
    // bytes.
    const bool ok = write(dir, "full.cfg", full) && write(dir, "crlf_bom.cfg", "\xEF\xBB\xBF" + crlf(full)) &&
                    write(dir, "edges.cfg", edges) &&
                    write(dir, "long_value.cfg", "[xelu]\nca_path = " + std::string(9000, 'c') + "\n") &&
                    write(dir, "long_key.cfg", "[xelu]\n" + std::string(9000, 'k') + " = v\n") &&
                    write(dir, "long_header.cfg", "[" + std::string(9000, 's') + "]\nk = v\n") &&
                    write(dir, "nul.cfg", std::string("[s]\nk = a\0b\n[\0]\n", 17));
    return ok ? 0 : 1;
}
