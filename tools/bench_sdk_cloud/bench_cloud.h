// The loopback cloud the SDK benchmarks run a real agent against: the service with its up channel
// and device registration, and the process configuration that points the agent's session at it.
#pragma once

#include <memory>

#include <json/value.h>

#include "gen_test_certs.h"
#include "temp_dir.h"
#include "tls_server.h"
#include "up_channel.h"

namespace benchcloud {

struct LoopbackCloud {
    LoopbackCloud();
    // The agent's configuration: its login and the service's addresses; the benchmark adds the rest.
    Json::Value agentConfig() const;

    TempDir dir;
    testcerts::Files certs;
    cloudsim::UpChannel up;
    std::unique_ptr<cloudsim::TlsServer> server;
};

}  // namespace benchcloud
