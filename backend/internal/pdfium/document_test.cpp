/*
 * Exercises opening, text extraction, character boxes, rendering and failures on PDFs that testpdf
 * builds in memory. The fixture tests share one engine, and TearDown requires that no document is
 * left open on it, so a leaked handle shows up in the test that leaked it. The fuzz test has its
 * own engine, because damaged input may break an instance and a broken one refuses every later
 * call.
 */
#include "internal/pdfium/document.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "internal/pdfium/testpdf.hpp"

namespace zorv::pdfium {
namespace {

testpdf::PageSpec Lines(std::vector<std::string> lines) {
  testpdf::PageSpec p;
  p.lines = std::move(lines);
  return p;
}

// Page 1: two lines; page 2: no text; page 3: a smaller page with a crop box.
std::string ThreePages() {
  testpdf::PageSpec small = Lines({"Closing (balance) 1,234.56"});
  small.width = 300;
  small.height = 400;
  // Left, bottom, right, top: the box is 280 points wide (290 - 10) against a page width of 300,
  // so a test can tell which of the two the engine reports.
  small.crop_box = std::vector<double>{10, 20, 290, 380};
  return testpdf::Build({Lines({"Statement Period 01/01/2024", "Account ending in 1234"}), testpdf::PageSpec{}, small});
}

class DocumentTest : public ::testing::Test {
 protected:
  // One engine serves the whole suite, so a test that broke it would make the ones after it fail
  // too.
  static void SetUpTestSuite() { engine_ = Instance::Create(); }
  static void TearDownTestSuite() { engine_.reset(); }
  // Runs after the test body's locals are destroyed, so the Document destructors have already done
  // their closing.
  void TearDown() override { EXPECT_EQ(engine_->OpenDocuments(), 0); }
  static std::shared_ptr<Instance> engine_;
};
std::shared_ptr<Instance> DocumentTest::engine_;

TEST_F(DocumentTest, PagesTextAndSizes) {
  Document doc = Document::Open(engine_, ThreePages());
  ASSERT_EQ(doc.PageCount(), 3);

  Page first = doc.LoadPage(0);
  EXPECT_EQ(first.Text(), "Statement Period 01/01/2024\r\nAccount ending in 1234");
  EXPECT_DOUBLE_EQ(first.Width(), 612);
  EXPECT_DOUBLE_EQ(first.Height(), 792);
  // The temporary page closes at the end of this statement, while `first` stays open on the same
  // document.
  EXPECT_EQ(doc.LoadPage(1).Text(), "");

  Page last = doc.LoadPage(2);
  EXPECT_EQ(last.Text(), "Closing (balance) 1,234.56");
  EXPECT_DOUBLE_EQ(last.Width(), 280);  // the crop box decides the page size
  auto crop = last.CropBox();
  ASSERT_TRUE(crop.has_value());
  EXPECT_FLOAT_EQ(crop->left, 10);
  EXPECT_FLOAT_EQ(crop->bottom, 20);
  EXPECT_FLOAT_EQ(crop->right, 290);
  EXPECT_FLOAT_EQ(crop->top, 380);
  EXPECT_FALSE(first.CropBox().has_value());

  auto bounds = first.BoundingBox();
  ASSERT_TRUE(bounds.has_value());
  EXPECT_FLOAT_EQ(bounds->right, 612);
  EXPECT_FLOAT_EQ(bounds->top, 792);
}

TEST_F(DocumentTest, CharactersWithBoxes) {
  Document doc = Document::Open(engine_, testpdf::Build({Lines({"Paid 12", "Due 3"})}));
  Page page = doc.LoadPage(0);
  std::vector<CharInfo> chars = page.Chars();
  std::string text;
  for (const CharInfo& c : chars) {
    text += c.text;
  }
  EXPECT_EQ(text, "Paid 12\r\nDue 3");
  // 7 characters of "Paid 12", 2 of the generated line break and 5 of "Due 3"; index 9 is
  // therefore the first character of the second line.
  ASSERT_EQ(chars.size(), 14u);
  const CharInfo& a = chars[0];
  const CharInfo& b = chars[1];
  const CharInfo& c = chars[9];
  EXPECT_EQ(c.text, "D");
  ASSERT_TRUE(a.has_box && b.has_box && c.has_box);
  // The first line starts at x = 72, 720 points up; the second one line below.
  EXPECT_NEAR(a.left, 72, 1.5);
  EXPECT_LT(a.right, b.left + 0.01);
  EXPECT_GT(a.top, a.bottom);
  EXPECT_NEAR(a.bottom, 720, 3);
  EXPECT_NEAR(c.bottom, 706, 3);
  EXPECT_NEAR(c.left, 72, 1.5);
}

TEST_F(DocumentTest, RendersWholePageAsRgba) {
  Document doc = Document::Open(engine_, testpdf::Build({Lines({"MMMMMMMM"})}));
  Page page = doc.LoadPage(0);
  Bitmap bmp = page.Render(110);
  // Both sizes come out whole (67320 / 72 = 935), so a rounding error that ceil lifted to 936
  // would show here.
  EXPECT_EQ(bmp.width, 935);    // ceil(612 × 110 / 72)
  EXPECT_EQ(bmp.height, 1210);  // ceil(792 × 110 / 72)
  // Must stop the test on a mismatch, since the lines below index into the buffer.
  ASSERT_EQ(bmp.rgba.size(), std::size_t{935} * 1210 * 4);
  // White, opaque corner; dark pixels where the text is.
  EXPECT_EQ(bmp.rgba[0], 255);
  EXPECT_EQ(bmp.rgba[1], 255);
  EXPECT_EQ(bmp.rgba[2], 255);
  EXPECT_EQ(bmp.rgba[3], 255);
  int dark = 0;
  for (std::size_t i = 0; i < bmp.rgba.size(); i += 4) {
    dark += bmp.rgba[i] < 100 && bmp.rgba[i + 3] == 255;
  }
  EXPECT_GT(dark, 100);

  RenderLimits tight;
  // The page needs 935 × 1210 = 1,131,350 pixels, within the default limit but far over 1000.
  tight.max_pixels = 1000;
  try {
    page.Render(110, tight);
    FAIL() << "no error";
  } catch (const platform::Error& e) {
    EXPECT_TRUE(e.Is(ErrBitmapTooLarge));
  }
  EXPECT_THROW(page.Render(0), platform::Error);
}

TEST_F(DocumentTest, OpenAndPageErrors) {
  struct Case {
    std::string bytes, reason;
  } cases[] = {
      {"hello, not a pdf", "file not in PDF format or corrupted"},
      {"", "file not in PDF format or corrupted"},
      {ThreePages().substr(0, 9), "file not in PDF format or corrupted"},
  };
  for (const Case& c : cases) {
    try {
      Document::Open(engine_, c.bytes);
      ADD_FAILURE() << "opened " << c.bytes;
    } catch (const platform::Error& e) {
      EXPECT_TRUE(e.Is(ErrOpenFailed));
      // The message is the engine's own reason, not the general text of ErrOpenFailed.
      EXPECT_EQ(e.Message(), c.reason);
    }
  }
  Document doc = Document::Open(engine_, ThreePages());
  // Valid indexes are 0 to 2, so this is the first one past the end.
  EXPECT_THROW(doc.LoadPage(3), platform::Error);
  EXPECT_THROW(doc.LoadPage(-1), platform::Error);
  // Refused input is an ordinary error, not a trap, so the shared engine stays usable.
  EXPECT_FALSE(engine_->Broken());
}

TEST_F(DocumentTest, ClosingTheDocumentClosesItsPages) {
  // Page has neither a default constructor nor move assignment; the optional lets it be built
  // inside the block and outlive the document.
  std::optional<Page> page;
  {
    Document doc = Document::Open(engine_, ThreePages());
    page.emplace(doc.LoadPage(0));
  }
  // The document closed the page with itself; the page object is now inert.
  EXPECT_THROW(page->Text(), platform::Error);
  page.reset();
  EXPECT_FALSE(engine_->Broken());
}

// Mutated files through every page operation: each either works or fails
// with an Error; a failure that breaks the instance costs only that instance.
TEST(DocumentFuzz, MutatedFilesNeverCrash) {
  testpdf::PageSpec image = Lines({"Image page"});
  image.jpeg = std::string("\xFF\xD8", 2) + std::string(64, '\x21');
  const std::string good = testpdf::Build({Lines({"Date Description Amount", "01/02 Deposit 100.00"}), image});
  // The fixed seed yields the same mutations on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  auto engine = Instance::Create();
  int broken = 0;
  for (int i = 0; i < 120; ++i) {
    std::string m = good;
    // The bound is drawn again at each check, giving one to six edits; changing the number of
    // draws changes every later mutation.
    for (int e = 0; e < 1 + static_cast<int>(rng() % 6); ++e) {
      const std::size_t at = rng() % m.size();
      if (rng() % 2 == 0) {
        m[at] = static_cast<char>(rng());
      } else {
        // Removes up to 16 bytes but never the whole string, so `rng() % m.size()` cannot divide
        // by zero on the next edit.
        m.erase(at, std::min<std::size_t>(m.size() - 1, 1 + rng() % 16));
      }
    }
    try {
      Document doc = Document::Open(engine, m);
      // A damaged file may claim a huge page count; the cap keeps each round short.
      const int pages = std::min(doc.PageCount(), 4);
      for (int p = 0; p < pages; ++p) {
        Page page = doc.LoadPage(p);
        page.Chars();
        page.CropBox();
        page.BoundingBox();
        page.Render(18);
      }
    } catch (const platform::Error&) {
    }
    // The document and page were destroyed on leaving the try block, so nothing still uses the old
    // engine when it is replaced.
    if (engine->Broken()) {
      ++broken;
      engine = Instance::Create();
    }
    ASSERT_EQ(engine->OpenDocuments(), 0);
  }
  Document doc = Document::Open(engine, good);
  // Whichever engine is left after the 120 rounds must still read the undamaged file correctly.
  EXPECT_EQ(doc.LoadPage(0).Text(), "Date Description Amount\r\n01/02 Deposit 100.00");
  RecordProperty("broken_instances", broken);
}

}  // namespace
}  // namespace zorv::pdfium
