#pragma once
// A member signed in to a book of their own on a test server, on each
// engine: the base of the import routes' tests.

#include <memory>
#include <optional>

#include "cmd/api/testserver.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/imports/imports_testing.hpp"
#include "internal/seed/seed_testing.hpp"

namespace zorv::imports::testing {

template <class E>
class RouteTest : public dbtest::EngineTest<E> {
 protected:
  void SetUp() override {
    dbtest::EngineTest<E>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    rows_ = std::make_unique<seed::Seed>(this->DB(), seed::Seed::Options{.Ordered = true});
    book_ = rows_->NewBook();
    srv_.emplace(api::testing::TestServer::Start(api::testing::TestConfig(*this->tdb_)));
    srv_->SignInAs({book_.UserID, book_.ID});
  }
  void TearDown() override {
    srv_.reset();
    rows_.reset();
    dbtest::EngineTest<E>::TearDown();
  }

  std::unique_ptr<seed::Seed> rows_;
  seed::Book book_;
  std::optional<api::testing::TestServer> srv_;
};

}  // namespace zorv::imports::testing
