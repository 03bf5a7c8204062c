// The codecs of the records that imports.hpp and pdf_profile.hpp declare with ZORV_JSON_CODEC.
#include "internal/imports/imports.hpp"
#include "internal/imports/pdf/profile.hpp"
#include "internal/platform/values/json.hpp"

namespace zorv::imports {

ZORV_JSON_CODEC_DEFINE(ColumnMapping);
ZORV_JSON_CODEC_DEFINE(PDFProfilePatterns);

}  // namespace zorv::imports
