/*
 * Carries a write key through its life as plain described structs: a claim stores the key with a
 * request digest, a later record adds status, content type and answer, and a prune names what may
 * go.
 */
#pragma once
// Parameter and row records of the write-key statements.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <string>

#include "db/core/value.hpp"
#include "internal/platform/values/uuid.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::db::queries {

struct ClaimWriteKeyParams {
  platform::Uuid BookID;
  std::string Key;
  // Read back in GetWriteKeyRow, so the digest of a later request can be compared with it.
  db::Bytes RequestDigest;
  platform::Timestamp CreatedAt;
};
BOOST_DESCRIBE_STRUCT(ClaimWriteKeyParams, (), (BookID, Key, RequestDigest, CreatedAt))

struct WriteKeyParams {
  platform::Uuid BookID;
  std::string Key;
};
BOOST_DESCRIBE_STRUCT(WriteKeyParams, (), (BookID, Key))

struct GetWriteKeyRow {
  db::Bytes RequestDigest;
  // The claim record has no status, content type or answer.
  int32_t Status = 0;
  std::string ContentType;
  db::Bytes Answer;
};
BOOST_DESCRIBE_STRUCT(GetWriteKeyRow, (), (RequestDigest, Status, ContentType, Answer))

struct AnswerWriteKeyParams {
  platform::Uuid BookID;
  std::string Key;
  int32_t Status = 0;
  std::string ContentType;
  db::Bytes Answer;
};
BOOST_DESCRIBE_STRUCT(AnswerWriteKeyParams, (), (BookID, Key, Status, ContentType, Answer))

struct PruneWriteKeysParams {
  platform::Uuid BookID;
  platform::Timestamp Before;
  int64_t Keep = 0;
};
BOOST_DESCRIBE_STRUCT(PruneWriteKeysParams, (), (BookID, Before, Keep))

}  // namespace zorv::db::queries
