#include "internal/imports/pdf/text.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/imports/handler.hpp"
#include "internal/imports/pdf/detect.hpp"
#include "internal/imports/pdf/lines.hpp"
#include "internal/imports/pdf/page.hpp"
#include "internal/pdfium/pool.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/core/wait_testing.hpp"
#include "internal/pdfium/testpdf.hpp"

namespace zorv::imports {
namespace {

using pdfium::testpdf::PageSpec;

PageSpec Lines(std::vector<std::string> lines) {
  PageSpec p;
  p.lines = std::move(lines);
  return p;
}

// Three pages: two text lines, no text at all, one line.
std::string Statement() {
  return pdfium::testpdf::Build({Lines({"First Bank Statement", "Account Number: XXXX XXXX XXXX 1234"}), PageSpec{},
                                 Lines({"01/05 Coffee Shop 4.50"})});
}
const std::string kStatementText =
    "First Bank Statement\nAccount Number: XXXX XXXX XXXX 1234\n\n01/05 Coffee Shop 4.50\n";
const std::vector<std::size_t> kStatementStarts = {0, 57, 58};

// A pool whose callers wait up to `wait` for an instance.
std::unique_ptr<pdfium::Pool> NewPool(std::chrono::milliseconds wait = platform::testing::kEventWait) {
  pdfium::PoolOptions o;
  o.wait = wait;
  return pdfium::Pool::Open(o);
}

TEST(NormalizePageText, LineEnds) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"a\r\nb\rc", "a\nb\nc"}, {"a\r", "a"},  // a final lone CR leaves nothing behind
      {"a\r\n", "a\n"},                        // a final CR LF keeps its LF
      {"a\n\r", "a\n"},                        // the lone CR's LF is cut, the real LF stays
      {"\r\r\n", "\n\n"},       {"plain", "plain"}, {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalizePageText(c.raw), c.want) << testing::PrintToString(c.raw);
  }
}

TEST(PageTextsFrom, JoinsPagesWithOffsets) {
  PageTexts r = pageTextsFrom({"AB", ""});
  EXPECT_EQ(r.text, "AB\n\n");
  ASSERT_EQ(r.pages.size(), 2u);
  EXPECT_EQ(r.pages[0].start, 0u);
  EXPECT_EQ(r.pages[0].end, 2u);
  EXPECT_EQ(r.pages[1].start, 3u);
  EXPECT_EQ(r.pages[1].end, 3u);

  PageTexts crlf = pageTextsFrom({"x\r\ny\r", "z"});
  EXPECT_EQ(crlf.text, "x\ny\nz\n");
  EXPECT_EQ(crlf.pages[1].start, 4u);

  EXPECT_EQ(pageTextsFrom({}).text, "");
}

TEST(ExtractPDFTextPages, StatementTextAndPageStarts) {
  auto pool = NewPool();
  PDFTextPages got = extractPDFTextPages(platform::Context::Background(), *pool, Statement());
  EXPECT_EQ(got.text, kStatementText);
  EXPECT_EQ(got.page_starts, kStatementStarts);
  // The instance is back, ready for the next caller, with no document open.
  EXPECT_EQ(pool->GetStats().lent, 0);
  pdfium::Lease lease = pool->Get();
  EXPECT_EQ(lease->OpenDocuments(), 0);
}

TEST(ExtractPDFTextPages, NonLatinTextAsUtf8) {
  auto pool = NewPool();
  // WinAnsi bytes for "Café – 5€".
  PDFTextPages got = extractPDFTextPages(platform::Context::Background(), *pool,
                                         pdfium::testpdf::Build({Lines({"Caf\xE9 \x96 5\x80"})}));
  EXPECT_EQ(got.text, "Caf\xC3\xA9 \xE2\x80\x93 5\xE2\x82\xAC\n");
}

TEST(ExtractPDFTextPages, UnreadableFilesMapToTheBareError) {
  auto pool = NewPool();
  // A password-protected copy of the statement, made by qpdf.
  const std::string plain = pdfium::testpdf::WriteTemp("plain.pdf", Statement());
  const std::string locked = plain + ".locked.pdf";
  const std::string cmd = "qpdf --encrypt secret owner 256 -- '" + plain + "' '" + locked + "'";
  const int status = std::system(cmd.c_str());
  const std::string locked_bytes = status == 0 ? pdfium::testpdf::ReadFile(locked) : "";
  // One that only restricts what a reader may do (an owner password, no
  // password to open) reads as any other.
  const std::string restricted = plain + ".restricted.pdf";
  const std::string ownerOnly = "qpdf --encrypt '' owner 256 --print=none -- '" + plain + "' '" + restricted + "'";
  const int ownerStatus = std::system(ownerOnly.c_str());
  const std::string restricted_bytes = ownerStatus == 0 ? pdfium::testpdf::ReadFile(restricted) : "";
  pdfium::testpdf::RemoveTemp(plain);
  ASSERT_EQ(status, 0) << cmd;
  ASSERT_EQ(ownerStatus, 0) << ownerOnly;
  EXPECT_EQ(extractPDFTextPages(platform::Context::Background(), *pool, restricted_bytes).text, kStatementText);

  // A file that needs a password to open says so, to the member too.
  struct Case {
    std::string name, bytes, message, mapped;
  } cases[] = {
      {"not a pdf", "Date,Amount\n2024-01-01,5.00\n",
       std::string(ErrUnreadableStatement.message) + " (open pdf: file not in PDF format or corrupted)",
       std::string(ErrUnreadableStatement.message)},
      {"empty", "", std::string(ErrUnreadableStatement.message) + " (open pdf: file not in PDF format or corrupted)",
       std::string(ErrUnreadableStatement.message)},
      {"password", locked_bytes, std::string(kPasswordProtectedMessage), std::string(kPasswordProtectedMessage)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      extractPDFTextPages(platform::Context::Background(), *pool, c.bytes);
      ADD_FAILURE() << "no error";
    } catch (const platform::Error& e) {
      EXPECT_TRUE(e.Is(ErrUnreadableStatement));
      EXPECT_EQ(e.Message(), c.message);
      const platform::Error mapped = pdfTextErr(e);
      EXPECT_TRUE(mapped.Is(ErrUnreadableStatement));
      EXPECT_EQ(mapped.Message(), c.mapped);
    }
  }
  EXPECT_EQ(extractPDFTextPages(platform::Context::Background(), *pool, Statement()).text, kStatementText);
  // A failed open leaves nothing behind: the same instance served every call.
  EXPECT_EQ(pool->GetStats().created, 1u);
  EXPECT_EQ(pool->GetStats().discarded, 0u);
}

TEST(PdfTextErr, OtherFailuresBecomeInvalidMappingWithTheCause) {
  auto pool = NewPool();
  pool->Close();
  try {
    extractPDFTextPages(platform::Context::Background(), *pool, Statement());
    FAIL() << "no error";
  } catch (const platform::Error& e) {
    EXPECT_EQ(e.Message(), "get pdfium instance: pdfium pool is closed");
    const platform::Error mapped = pdfTextErr(e);
    EXPECT_TRUE(mapped.Is(ErrInvalidMapping));
    EXPECT_FALSE(mapped.Is(ErrUnreadableStatement));
    EXPECT_EQ(mapped.Message(), "invalid column mapping: get pdfium instance: pdfium pool is closed");
  }
}

TEST(ExtractPDFTextPages, PageThatCannotBeReadStopsTheReading) {
  auto pool = NewPool();
  // The page tree promises two pages but holds one.
  std::string pdf = pdfium::testpdf::Build({Lines({"Only page"})});
  const std::size_t at = pdf.find("/Count 1");
  ASSERT_NE(at, std::string::npos);
  pdf.replace(at, 8, "/Count 2");
  try {
    extractPDFTextPages(platform::Context::Background(), *pool, pdf);
    FAIL() << "no error";
  } catch (const platform::Error& e) {
    EXPECT_EQ(e.Message(), "get page 1 text: pdfium could not load the page");
    EXPECT_EQ(pdfTextErr(e).Message(), "invalid column mapping: get page 1 text: pdfium could not load the page");
  }
  // The document was closed before the instance went back, so the pool kept it.
  const pdfium::Pool::Stats stats = pool->GetStats();
  EXPECT_EQ(stats.lent, 0);
  EXPECT_EQ(stats.discarded, 0u);
  EXPECT_EQ(stats.idle, 1);
}

TEST(ExtractPDFTextPages, TwoReadersAtOnceAndAThirdWaits) {
  auto pool = NewPool();
  const std::string pdf = Statement();
  // Two callers extract side by side, many times, on the pool's two instances.
  auto reader = [&] {
    for (int i = 0; i < 20; ++i) {
      PDFTextPages got = extractPDFTextPages(platform::Context::Background(), *pool, pdf);
      if (got.text != kStatementText || got.page_starts != kStatementStarts) {
        return false;
      }
    }
    return true;
  };
  auto a = std::async(std::launch::async, reader);
  auto b = std::async(std::launch::async, reader);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_LE(pool->GetStats().total, 2);

  // With both instances lent, a third caller waits until one comes back.
  std::optional<pdfium::Lease> first(pool->Get());
  pdfium::Lease second = pool->Get();
  std::atomic<bool> done{false};
  auto third = std::async(std::launch::async, [&] {
    PDFTextPages got = extractPDFTextPages(platform::Context::Background(), *pool, pdf);
    done = true;
    return got.text;
  });
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_FALSE(done.load());
  first.reset();
  EXPECT_EQ(third.get(), kStatementText);
}

// With every instance lent, a reading that cannot have one in time is the
// server's busy answer on each way an instance is taken (the text, the line
// cells, a page): it goes up unchanged where failures become the file's
// fault, and is answered 503 with Retry-After, never 400.
TEST(ExtractPDFTextPages, NoFreeInstanceInTimeIsABusyAnswer) {
  auto pool = NewPool(std::chrono::milliseconds(0));
  pdfium::Lease a = pool->Get();
  pdfium::Lease b = pool->Get();
  const platform::Context ctx = platform::Context::Background();
  const std::string pdf = Statement();
  const std::vector<std::pair<std::string, std::function<void()>>> readings = {
      {"text", [&] { extractPDFTextPages(ctx, *pool, pdf); }},
      {"line cells", [&] { extractPDFLineCells(ctx, *pool, pdf); }},
      {"page", [&] { pdfPage(ctx, *pool, pdf, PageRequest{1, std::nullopt, ""}); }},
  };
  for (const auto& [what, read] : readings) {
    try {
      read();
      ADD_FAILURE() << what << ": no error";
    } catch (const platform::Error& e) {
      EXPECT_TRUE(e.Is(platform::ErrTryLater)) << what << ": " << e.Message();
      const platform::Error mapped = pdfTextErr(e);
      EXPECT_FALSE(mapped.Is(ErrInvalidMapping)) << what;
      platform::ResponseRecorder w;
      writeError(w, platform::Request{}, std::make_exception_ptr(mapped));
      EXPECT_EQ(w.Code(), 503) << what << ": " << w.Body();
      EXPECT_EQ(w.SentHeader().Get("Retry-After"), std::to_string(kEngineRetrySeconds)) << what;
      EXPECT_NE(w.Body().find(kEngineBusyMessage), std::string::npos) << what << ": " << w.Body();
    }
  }
}

// A request whose client has gone (its context cancelled) stops waiting for
// an instance at once instead of for the pool's whole wait.
TEST(ExtractPDFTextPages, CancelledRequestStopsWaiting) {
  auto pool = NewPool(std::chrono::hours(1));
  pdfium::Lease a = pool->Get();
  pdfium::Lease b = pool->Get();
  const platform::Context ctx = platform::Context::Background().WithCancel();
  auto waiter = std::async(std::launch::async, [&] { extractPDFTextPages(ctx, *pool, Statement()); });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  ctx.Cancel();
  ASSERT_EQ(waiter.wait_for(platform::testing::kEventWait), std::future_status::ready);
  try {
    waiter.get();
    FAIL() << "no error";
  } catch (const platform::Error& e) {
    EXPECT_TRUE(e.Is(platform::ErrCanceled)) << e.Message();
    EXPECT_TRUE(e.Message().starts_with("get pdfium instance: ")) << e.Message();
    // The services pass it on as it is, not as a failure of the file.
    EXPECT_TRUE(pdfTextErr(e).Is(platform::ErrCanceled));
    EXPECT_FALSE(pdfTextErr(e).Is(ErrInvalidMapping));
  }
}

// Damaged files (truncated, bytes flipped, chunks dropped or repeated) fail
// or succeed, but never take the process down, and the pool keeps serving.
TEST(ExtractPDFTextPages, DamagedAndMutatedFilesNeverCrash) {
  auto pool = NewPool();
  const std::string good = Statement();
  std::vector<std::string> inputs;
  for (std::size_t cut : {good.size() / 4, good.size() / 2, good.size() - 40, good.size() - 1}) {
    inputs.push_back(good.substr(0, cut));
  }
  std::mt19937 rng(20240105);
  for (int i = 0; i < 300; ++i) {
    std::string m = good;
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % m.size();
      switch (rng() % 4) {
        case 0:
          m[at] = static_cast<char>(rng());
          break;
        case 1:
          m.erase(at, 1 + rng() % 32);
          break;
        case 2:
          m.insert(at, m.substr(rng() % m.size(), 1 + rng() % 64));
          break;
        default:
          m[at] = "0123456789<>[]()/ "[rng() % 18];
          break;
      }
      if (m.empty()) {
        m = "%";
      }
    }
    inputs.push_back(std::move(m));
  }
  int read = 0;
  int unreadable = 0;
  int failed_later = 0;  // opened, then failed on the page count or a page
  for (const std::string& in : inputs) {
    try {
      PDFTextPages got = extractPDFTextPages(platform::Context::Background(), *pool, in);
      ++read;
      // Whatever the engine made of the file, the result keeps its shape.
      ASSERT_EQ(got.text.empty(), got.page_starts.empty());
      for (std::size_t p = 0; p < got.page_starts.size(); ++p) {
        const std::size_t start = got.page_starts[p];
        ASSERT_LT(start, got.text.size());
        ASSERT_TRUE(p == 0 ? start == 0 : start > got.page_starts[p - 1] && got.text[start - 1] == '\n');
      }
      ASSERT_TRUE(got.text.empty() || got.text.back() == '\n');
    } catch (const platform::Error& e) {
      const platform::Error mapped = pdfTextErr(e);
      if (e.Is(ErrUnreadableStatement)) {
        ++unreadable;
        EXPECT_EQ(mapped.Message(), ErrUnreadableStatement.message);
      } else {
        ++failed_later;
        EXPECT_TRUE(mapped.Is(ErrInvalidMapping));
        EXPECT_TRUE(e.Message().starts_with("get page ")) << e.Message();
      }
    }
  }
  // The damage reached every stage: refused files, files that broke while
  // their pages were read, and files the engine still read.
  EXPECT_GT(unreadable, 0);
  EXPECT_GT(failed_later, 0);
  EXPECT_GT(read, 0);
  EXPECT_EQ(extractPDFTextPages(platform::Context::Background(), *pool, good).text, kStatementText);
  EXPECT_EQ(pool->GetStats().lent, 0);
}

// Over 1,000 readings the engine's memory stays where it was after the first
// hundred: every page and document is closed, nothing piles up.
TEST(ExtractPDFTextPages, MemoryStaysFlatOverAThousandReadings) {
  pdfium::PoolOptions o;
  o.min_idle = 1;
  o.max_idle = 1;
  o.max_total = 1;
  auto pool = pdfium::Pool::Open(o);
  const std::string pdf = Statement();
  auto memory = [&] {
    pdfium::Lease l = pool->Get();
    return l->MemoryBytes();
  };
  for (int i = 0; i < 100; ++i) {
    extractPDFTextPages(platform::Context::Background(), *pool, pdf);
  }
  const std::uint64_t after_100 = memory();
  for (int i = 100; i < 1000; ++i) {
    extractPDFTextPages(platform::Context::Background(), *pool, pdf);
  }
  EXPECT_EQ(memory(), after_100);
  EXPECT_EQ(pool->GetStats().created, 1u);  // the same instance throughout
}

}  // namespace
}  // namespace zorv::imports
