// One stand-in of the maker's web host for all pack tests of the process, answering for the host
// this build is made for and serving the sample pack, and the variables that send the program's
// requests to it.
#pragma once

#include <memory>
#include <string>

#include "config/build_settings.h"
#include "support/http_standin.h"

namespace pvl::modpack::testing {

inline pvl::testing::Standin& pack_standin() {
    static pvl::testing::Standin standin({"--web-host", pvl::build::kWebHost, "--pack-source",
                                          PVL_SOURCE_DIR "/tools/sample_pack.py:pack_source",
                                          "--manifest",
                                          PVL_SOURCE_DIR "/config/quenrik-manifest.json"});
    return standin;
}

// The proxy and CA variables pointing at the stand-in, for one test.
class ThroughStandin {
  public:
    ThroughStandin() {
        auto& s = pack_standin();
        s.reset();
        env_.clear_network();
        env_.set("HTTPS_PROXY", s.proxy_url());
        env_.set("SSL_CERT_FILE", s.ca_file());
    }
    pvl::testing::ScopedEnv& env() { return env_; }

  private:
    pvl::testing::ScopedEnv env_;
};

}  // namespace pvl::modpack::testing
