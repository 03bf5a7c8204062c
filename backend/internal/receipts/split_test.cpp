// The receipt split and picture sniffing, without storage.

#include <gtest/gtest.h>

#include <limits>

#include "internal/receipts/receipts.hpp"

namespace zorv::receipts {
namespace {

// Fixed envelopes whose id texts sort R < A < B < T, so ties are predictable.
const Uuid R = *platform::ParseUUID("00000000-0000-4000-8000-000000000001");
const Uuid A = *platform::ParseUUID("00000000-0000-4000-8000-00000000000a");
const Uuid B = *platform::ParseUUID("00000000-0000-4000-8000-00000000000b");
const Uuid T = *platform::ParseUUID("00000000-0000-4000-8000-00000000000c");

// Description and confidence are fixed because the split reads only the envelope and the price.
LineItemInput Item(std::optional<Uuid> env, int64_t price) { return {"line", price, env, "confident"}; }

// Runs both steps, ComputeParts and ScaleToTotal, through FinalParts. The expected parts are
// compared in order, so the cases also pin the output order: receipt envelope first, then the
// others as first named.
TEST(ReceiptSplit, FinalPartsOfTheWorkedExamples) {
  struct Case {
    const char* name;
    int64_t total;
    std::vector<LineItemInput> items;
    std::optional<int64_t> tax, tip;
    TaxTip taxTip;
    std::vector<Part> want;
  };
  // In "rescaled after tax" the 7 cents all go to A, giving 1006 and 1. Scaling 1007 down to 1000
  // leaves 999 remainder 7 for A and 0 remainder 1000 for B, so B takes the leftover cent.
  const std::vector<Case> cases = {
      {"leftover cent to the larger remainder", 1000, {Item(A, 600), Item(B, 300)}, {}, {}, {}, {{A, 667}, {B, 333}}},
      {"proportional tax", 1080, {Item(A, 600), Item(B, 400)}, 80, {}, {}, {{A, 648}, {B, 432}}},
      {"tax and tip to their envelope",
       1150,
       {Item(A, 600), Item(B, 400)},
       80,
       70,
       {"envelope", T},
       {{A, 600}, {B, 400}, {T, 150}}},
      {"lines without envelope on the receipt envelope",
       1001,
       {Item(A, 333), Item(B, 333), Item(std::nullopt, 334)},
       {},
       {},
       {},
       {{R, 335}, {A, 333}, {B, 333}}},
      {"rescaled after tax", 1000, {Item(A, 999), Item(B, 1)}, 7, {}, {}, {{A, 999}, {B, 1}}},
      {"no items", 2599, {}, {}, {}, {}, {{R, 2599}}},
      {"negative sum folds into the receipt envelope", 900, {Item(A, 1000), Item(B, -100)}, {}, {}, {},
       {{R, -100}, {A, 1000}}},
      {"mismatch spreads over positive sums", 1000, {Item(A, 1000), Item(B, -100)}, {}, {}, {}, {{A, 1000}}},
      {"negative tax", 290, {Item(A, 100), Item(B, 200)}, -10, {}, {}, {{A, 97}, {B, 193}}},
      {"equal weights: the lower id text takes the cent", 3, {Item(B, 1), Item(A, 1)}, {}, {}, {}, {{B, 1}, {A, 2}}},
      {"tax and tip that cancel give no share", 1000, {Item(A, 1000)}, 50, -50, {"envelope", T}, {{A, 1000}}},
      {"all sums non-positive: tax to the receipt envelope", 5, {Item(A, -5)}, 10, {}, {}, {{R, 5}}},
  };
  for (const Case& c : cases) {
    RecordParams p;
    p.EnvelopeID = R;
    p.TotalCents = c.total;
    p.LineItems = c.items;
    p.TaxCents = c.tax;
    p.TipCents = c.tip;
    p.TaxTip = c.taxTip;
    EXPECT_EQ(FinalParts(p), c.want) << c.name;
  }
}

TEST(ReceiptSplit, ExactProductsAndCheckedSums) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Products of two large amounts need more than 64 bits: the split stays exact.
  EXPECT_EQ(ScaleToTotal({{A, kMax / 2}, {B, kMax / 2}}, kMax - 1, R), (std::vector<Part>{{A, kMax / 2}, {B, kMax / 2}}));
  // Equal weights give each side kMax / 2, rounded down. As kMax is odd, one cent is left, and it
  // goes to A for its lower id text.
  EXPECT_EQ(ScaleToTotal({{A, kMax / 3}, {B, kMax / 3}}, kMax, R),
            (std::vector<Part>{{A, kMax / 2 + 1}, {B, kMax / 2}}));
  // Sums that leave 64 bits are refused, not wrapped.
  EXPECT_THROW(ComputeParts({Item(A, kMax), Item(A, 1)}, R, {}, {}, {}, 1), platform::Error);
  // Here tax plus tip overflows before anything is shared out.
  EXPECT_THROW(ComputeParts({Item(A, 1)}, R, {}, kMax, 1, 1), platform::Error);
  try {
    // The lines fit and so does the tax; only adding A's share of 1 to its sum overflows, in the
    // last loop of ComputeParts.
    ComputeParts({Item(A, kMax)}, R, {}, 1, {}, 1);
    ADD_FAILURE() << "no error";
  } catch (const platform::Error& e) {
    EXPECT_TRUE(e.Is(ErrValidation)) << e.what();
  }
}

TEST(ReceiptSplit, PartsEqualIgnoresOrderOnly) {
  const std::vector<Part> server = {{A, 600}, {B, 400}};
  EXPECT_TRUE(PartsEqual(server, {{B, 400}, {A, 600}}));
  // A zero part is not ignored: it makes the lists differ in length.
  EXPECT_FALSE(PartsEqual(server, {{A, 600}, {B, 400}, {T, 0}}));
  // The lengths agree here, but the first 300 is held against A's whole 600.
  EXPECT_FALSE(PartsEqual(server, {{A, 300}, {A, 300}}));
  EXPECT_FALSE(PartsEqual(server, {{A, 600}, {B, 401}}));
}

TEST(ReceiptSplit, SniffsPictureTypes) {
  auto bytes = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  using namespace std::string_view_literals;
  EXPECT_EQ(SniffImageType(bytes("\xFF\xD8\xFF\xE0rest"sv)), "image/jpeg");
  EXPECT_EQ(SniffImageType(bytes("\x89PNG\r\n\x1A\nrest"sv)), "image/png");
  // The four bytes after RIFF are masked out, so any values there must still match.
  EXPECT_EQ(SniffImageType(bytes("RIFF\x10\x20\x30\x40WEBPVP8 "sv)), "image/webp");
  EXPECT_EQ(SniffImageType(bytes("GIF89a...."sv)), "image/gif");
  // Text that fits no pattern gives an empty type rather than a guess.
  EXPECT_EQ(SniffImageType(bytes("<svg xmlns=...>"sv)), "");
  // Shorter than the JPEG pattern, so the length check skips it before a byte past the end is
  // read.
  EXPECT_EQ(SniffImageType(bytes("\xFF\xD8"sv)), "");
}

}  // namespace
}  // namespace zorv::receipts
