#pragma once
// A file embedded in the program at build time (see zorv_embed_migrations).

#include <string_view>

namespace zorv::db {

struct EmbeddedFile {
  std::string_view name;     // file name below the embedded folder ("x.sql", "postgres/x.sql")
  std::string_view content;  // the file's bytes
};

}  // namespace zorv::db
