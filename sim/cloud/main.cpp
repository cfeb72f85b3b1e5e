// cloud_sim: the loopback TLS stand-in of the cloud service for scripts and the demo.
// cloud_sim <certificate> <key> <port file>: serves on 127.0.0.1 and writes its port to the file;
// runs until stdin closes.
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>

#include "tls_server.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: cloud_sim <certificate> <key> <port file>\n");
        return 2;
    }
    try {
        cloudsim::ServerOptions options;
        options.certFile = argv[1];
        options.keyFile = argv[2];
        cloudsim::TlsServer server(options);
        { std::ofstream(argv[3], std::ios::trunc) << server.listenPort() << "\n"; }
        char ignored;
        while (std::cin.get(ignored)) {
        }
        server.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
