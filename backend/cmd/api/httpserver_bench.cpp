// Requests per second of GET /healthz through the whole middleware chain,
// over several kept-alive loopback connections (one per benchmark thread).

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>

#include "cmd/api/routes.hpp"
#include "internal/platform/http/test_client.hpp"

namespace zorv::api {
namespace {

class Server {
 public:
  static Server& Get() {
    static Server s;
    return s;
  }
  int Port() const { return server_->Port(); }

 private:
  Server() {
    platform::SetDefaultLogger(platform::Logger());  // records go nowhere
    RouteTreeDeps d;
    d.logger = platform::Logger();
    d.health_check = [](const platform::Context&) {};
    d.require_session = [](platform::Handler next) { return next; };
    HTTPSettings s;
    s.bind = "127.0.0.1";
    server_ = newHTTPServer(s, "0", NewRouteTree(d));
    server_->Start();
  }
  std::unique_ptr<platform::HTTPServer> server_;
};

void BM_HealthzKeepAlive(benchmark::State& state) {
  platform::testing::Client client(Server::Get().Port());
  for (auto _ : state) {
    auto reply = client.Do("GET", "/healthz");
    if (reply.status != 200) state.SkipWithError("unexpected status");
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HealthzKeepAlive)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace zorv::api
