// The codecs of the records that desktopsettings.hpp declares with ZORV_JSON_CODEC.
#include "internal/desktopsettings/desktopsettings.hpp"
#include "internal/platform/values/json.hpp"

namespace zorv::desktopsettings {

ZORV_JSON_CODEC_DEFINE(File);
ZORV_JSON_CODEC_DEFINE(passphraseRequest);
ZORV_JSON_CODEC_DEFINE(lockStatusResponse);
ZORV_JSON_CODEC_DEFINE(emailSettingsRequest);
ZORV_JSON_CODEC_DEFINE(emailSettingsResponse);

}  // namespace zorv::desktopsettings
