// The codecs of the records that simplefin.hpp declares with ZORV_JSON_CODEC.
#include "internal/platform/values/json.hpp"
#include "internal/simplefin/simplefin.hpp"

namespace zorv::simplefin {

ZORV_JSON_CODEC_DEFINE(Payload);
ZORV_JSON_CODEC_DEFINE(ReportedVersion);
ZORV_JSON_CODEC_DEFINE(SyncStarted);

}  // namespace zorv::simplefin
