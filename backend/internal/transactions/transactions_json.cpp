// The codecs of the records that transactions.hpp declares with ZORV_JSON_CODEC.
#include "internal/platform/values/json.hpp"
#include "internal/transactions/transactions.hpp"

namespace zorv::transactions {

ZORV_JSON_CODEC_DEFINE(Transaction);

}  // namespace zorv::transactions
