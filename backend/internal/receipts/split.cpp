// The receipt split: the server's own reckoning of how a receipt's total is
// shared among envelopes, compared with the split the phone sends. Pure
// functions; the output order is fixed by the envelope order, never a map's.

#include <algorithm>
#include <cstring>
#include <map>

#include "internal/receipts/receipts.hpp"

namespace zorv::receipts {

// Both pair a fixed error kind with a message of their own; callers tell them apart with Is, not
// by the text.
platform::Error ValidationError(std::string msg) { return platform::Error(ErrValidation, std::move(msg)); }
platform::Error TooLargeError(std::string msg) { return platform::Error(ErrTooLarge, std::move(msg)); }

// The message reads the size before the parts are moved into the payload; moving them first would
// report the wrong count.
platform::Error PartsMismatchError(std::vector<Part> expected) {
  std::string msg = "the split parts do not match the line items (server recomputed " +
                    std::to_string(expected.size()) + " part(s))";
  return platform::Error(ErrPartsMismatch, std::move(msg)).WithPayload(PartsMismatch{std::move(expected)});
}

namespace {

// Envelopes in first-seen order, each with its sum.
struct Sums {
  // The map alone would give the envelopes in id order; this list keeps the order in which they
  // were first named.
  std::vector<Uuid> order;
  std::map<Uuid, int64_t> sums;

  // Adds an unknown envelope with sum 0, so calling it just to register an envelope is enough to
  // fix its place. The reference stays valid through later calls, since std::map does not move its
  // elements.
  int64_t& at(Uuid id) {
    auto [it, added] = sums.try_emplace(id, 0);
    if (added) order.push_back(id);
    return it->second;
  }
};

// Signed overflow is undefined in C++, so the sum is checked and refused as invalid input.
int64_t checkedAdd(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    throw ValidationError("the line item prices, tax and tip add up to more than an amount can hold");
  }
  return out;
}

// Splits x over the envelopes of `order` in proportion to their positive
// weights; leftover cents go to the largest remainders (ties: the lower id text).
std::map<Uuid, int64_t> largestRemainder(const std::vector<Uuid>& order, const std::map<Uuid, int64_t>& weights,
                                         int64_t x) {
  // Envelopes with a zero or negative weight get no entry at all. Without any positive weight the
  // result is empty, and both callers then fall back to the receipt envelope.
  std::vector<Uuid> keys;
  __int128 total = 0;
  for (const Uuid& id : order) {
    auto it = weights.find(id);
    if (it != weights.end() && it->second > 0) {
      keys.push_back(id);
      total += it->second;
    }
  }
  std::map<Uuid, int64_t> out;
  if (total == 0) return out;
  // Works on the size of x and puts the sign back at the end, so -10 is shared like 10. Widening
  // before the negation keeps the lowest int64 value in range.
  const unsigned __int128 m = x < 0 ? static_cast<unsigned __int128>(-static_cast<__int128>(x))
                                    : static_cast<unsigned __int128>(x);
  struct rem {
    Uuid id;
    unsigned __int128 frac;
    std::string text;
  };
  std::vector<rem> rems;
  rems.reserve(keys.size());
  unsigned __int128 given = 0;
  std::map<Uuid, unsigned __int128> share;
  for (const Uuid& k : keys) {
    // Two 63-bit amounts multiply to about 126 bits, hence the 128-bit type. Sharing 1000 over 600
    // and 300: 600000 / 900 gives 666 remainder 600, and 300000 / 900 gives 333 remainder 300.
    const unsigned __int128 num = m * static_cast<unsigned __int128>(weights.at(k));
    const auto t = static_cast<unsigned __int128>(total);
    share[k] = num / t;
    given += num / t;
    rems.push_back({k, num % t, k.String()});
  }
  // Falling back to the id text makes the order complete, so the result does not depend on the
  // order of the input.
  std::sort(rems.begin(), rems.end(), [](const rem& a, const rem& b) {
    if (a.frac != b.frac) return a.frac > b.frac;
    return a.text < b.text;
  });
  // Rounding down loses less than one cent per envelope, so the leftover is smaller than
  // rems.size() and the index stays in range. In the example 1000 - 999 leaves one cent, which
  // makes 666 into 667.
  for (unsigned __int128 i = 0; i < m - given; ++i) share[rems[static_cast<size_t>(i)].id] += 1;
  for (const Uuid& k : keys) {
    const auto v = static_cast<int64_t>(share[k]);
    out[k] = x < 0 ? -v : v;
  }
  return out;
}

std::vector<Part> nonZero(const std::vector<Uuid>& order, const std::map<Uuid, int64_t>& sums) {
  std::vector<Part> out;
  for (const Uuid& id : order) {
    auto it = sums.find(id);
    if (it != sums.end() && it->second != 0) out.push_back({id, it->second});
  }
  return out;
}

}  // namespace

// Sums the lines per envelope, then adds tax and tip either to one envelope or in proportion to
// the sums. The result need not match the receipt's total; ScaleToTotal sees to that.
std::vector<Part> ComputeParts(const std::vector<LineItemInput>& items, Uuid receiptEnvelope, const TaxTip& taxTip,
                               std::optional<int64_t> taxCents, std::optional<int64_t> tipCents,
                               int64_t /*totalCents*/) {
  Sums s;
  // Puts the receipt envelope first in the output order even if no line uses it. With a zero
  // amount it is dropped at the end.
  s.at(receiptEnvelope);
  for (const LineItemInput& item : items) {
    int64_t& sum = s.at(item.EnvelopeID.value_or(receiptEnvelope));
    sum = checkedAdd(sum, item.PriceCents);
  }
  const int64_t extra = checkedAdd(taxCents.value_or(0), tipCents.value_or(0));
  std::map<Uuid, int64_t> shares;
  // Tax and tip are taken as one amount: 50 and -50 cancel, and the tax envelope then gets no
  // part.
  if (extra != 0) {
    if (taxTip.Mode == "envelope" && taxTip.EnvelopeID) {
      // Registers the envelope in the order; the loop below walks only that order and would
      // otherwise lose the share.
      s.at(*taxTip.EnvelopeID);
      shares[*taxTip.EnvelopeID] = extra;
    } else {
      shares = largestRemainder(s.order, s.sums, extra);
      if (shares.empty()) shares[receiptEnvelope] = extra;
    }
  }
  std::vector<Part> out;
  for (const Uuid& id : s.order) {
    auto it = shares.find(id);
    const int64_t amount = checkedAdd(s.sums[id], it == shares.end() ? 0 : it->second);
    if (amount != 0) out.push_back({id, amount});
  }
  return out;
}

// Makes the parts add up to total. Parts that already do are kept apart from the folding; others
// are shared out anew by their positive sums.
std::vector<Part> ScaleToTotal(const std::vector<Part>& parts, int64_t total, Uuid receiptEnvelope) {
  Sums s;
  s.at(receiptEnvelope);
  __int128 sum = 0;
  for (const Part& p : parts) {
    // Parts of zero or less go to the receipt envelope, whose sum may turn negative. It then still
    // counts in an exact match but carries no weight in the scaling.
    int64_t& target = s.at(p.AmountCents > 0 ? p.EnvelopeID : receiptEnvelope);
    target = checkedAdd(target, p.AmountCents);
    sum += p.AmountCents;
  }
  if (sum == total) return nonZero(s.order, s.sums);
  auto shares = largestRemainder(s.order, s.sums, total);
  if (!shares.empty()) return nonZero(s.order, shares);
  // Nothing positive to scale by, as with a receipt without lines: the receipt envelope takes the
  // whole total.
  return {{receiptEnvelope, total}};
}

std::vector<Part> FinalParts(const RecordParams& p) {
  return ScaleToTotal(ComputeParts(p.LineItems, p.EnvelopeID, p.TaxTip, p.TaxCents, p.TipCents, p.TotalCents),
                      p.TotalCents, p.EnvelopeID);
}

// Compares regardless of order. Repeated envelopes are summed in a but not in b, where the first
// entry must match the whole sum and uses it up.
bool PartsEqual(const std::vector<Part>& a, const std::vector<Part>& b) {
  if (a.size() != b.size()) return false;
  std::map<Uuid, __int128> left;
  for (const Part& p : a) left[p.EnvelopeID] += p.AmountCents;
  for (const Part& p : b) {
    auto it = left.find(p.EnvelopeID);
    const __int128 have = it == left.end() ? 0 : it->second;
    if (have != p.AmountCents) return false;
    if (it != left.end()) left.erase(it);
  }
  return left.empty();
}

// The image rows of the WHATWG MIME-sniffing table (pattern, mask).
std::string SniffImageType(const Bytes& data) {
  struct pattern {
    std::string_view bytes;
    std::string_view mask;
    std::string_view type;
  };
  using namespace std::string_view_literals;
  // The sv suffix keeps the length of literals that contain zero bytes; a plain C string would end
  // at the first one. A zero in the mask lets any byte pass at that place.
  static const pattern kPatterns[] = {
      {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
      {"BM"sv, "\xFF\xFF"sv, "image/bmp"},
      {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
      {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
      {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
      {"\x89PNG\r\n\x1A\n"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"},
      {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"},
  };
  for (const pattern& p : kPatterns) {
    if (data.size() < p.bytes.size()) continue;
    bool match = true;
    for (size_t i = 0; i < p.bytes.size() && match; ++i) {
      // char may be signed, so both table bytes are cast to uint8_t; otherwise values from 0x80 up
      // would compare as negative numbers.
      match = (data[i] & static_cast<uint8_t>(p.mask[i])) == static_cast<uint8_t>(p.bytes[i]);
    }
    if (match) return std::string(p.type);
  }
  return {};
}

bool AllowedRecordType(std::string_view type) { return type == "image/jpeg" || type == "image/png"; }
bool AllowedUploadType(std::string_view type) { return AllowedRecordType(type) || type == "image/webp"; }

}  // namespace zorv::receipts
