#include "internal/imports/pdf/text.hpp"

#include <optional>

#include "internal/imports/pdf/lines.hpp"
#include "internal/pdfium/document.hpp"
#include "internal/pdfium/pool.hpp"
#include "internal/platform/core/try_later.hpp"
#include "internal/platform/text/text.hpp"

namespace zorv::imports {

std::string normalizePageText(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      if (i + 1 < raw.size() && raw[i + 1] == '\n') {
        ++i;
      }
      out.push_back('\n');
    } else {
      out.push_back(raw[i]);
    }
  }
  if (!raw.empty() && raw.back() == '\r' && !out.empty() && out.back() == '\n') {
    out.pop_back();
  }
  return out;
}

PageTexts pageTextsFrom(const std::vector<std::string>& raw_pages) {
  PageTexts r;
  r.pages.reserve(raw_pages.size());
  for (const std::string& raw : raw_pages) {
    pageText p;
    p.text = normalizePageText(raw);
    p.start = r.text.size();
    r.text += p.text;
    p.end = r.text.size();
    r.text.push_back('\n');
    r.pages.push_back(std::move(p));
  }
  return r;
}

pdfium::Lease takeEngine(const platform::Context& ctx, pdfium::Pool& pool) {
  try {
    return pool.Get(ctx);
  } catch (const platform::Error& e) {
    if (e.Is(pdfium::ErrPoolTimeout)) {
      throw platform::Error(platform::ErrTryLater, kEngineBusyMessage)
          .WithPayload(platform::RetryAfter{kEngineRetrySeconds});
    }
    platform::RethrowWrapped("get pdfium instance");
  } catch (...) {
    platform::RethrowWrapped("get pdfium instance");
  }
}

PDFTextPages extractPDFTextPages(const platform::Context& ctx, pdfium::Pool& pool, std::string_view pdf) {
  std::optional<pdfium::Lease> lease(takeEngine(ctx, pool));
  std::vector<std::string> raw_pages;
  {
    // Declared after the lease: the document closes first, then the lease
    // hands the instance back, on every way out.
    std::optional<pdfium::Document> doc;
    try {
      doc.emplace(pdfium::Document::Open(lease->Shared(), pdf));
    } catch (const std::exception& e) {
      const platform::Error cause = platform::Error::FromException(e);
      // The engine opens a file that has only an owner password; one that
      // needs a password to open is refused in words that say so.
      if (cause.Is(pdfium::ErrOpenFailed) && cause.Message() == pdfium::OpenErrorText(4))
        throw platform::Error(ErrUnreadableStatement, std::string(kPasswordProtectedMessage));
      throw platform::Error(ErrUnreadableStatement,
                            std::string(ErrUnreadableStatement.message) + " (open pdf: " + cause.Message() + ")");
    }
    int count = 0;
    try {
      count = doc->PageCount();
    } catch (...) {
      platform::RethrowWrapped("get page count");
    }
    raw_pages.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      ctx.Check();
      try {
        pdfium::Page page = doc->LoadPage(i);
        raw_pages.push_back(page.Text());
      } catch (...) {
        platform::RethrowWrapped("get page " + std::to_string(i) + " text");
      }
    }
  }
  PageTexts joined = pageTextsFrom(raw_pages);
  PDFTextPages out;
  out.text = std::move(joined.text);
  out.page_starts.reserve(joined.pages.size());
  for (const pageText& p : joined.pages) {
    out.page_starts.push_back(p.start);
  }
  return out;
}

platform::Error pdfTextErr(const platform::Error& err) {
  if (err.Is(ErrUnreadableStatement)) {
    if (err.Message() == kPasswordProtectedMessage || err.Message() == kNoTextMessage) return err;
    return platform::Error(ErrUnreadableStatement);
  }
  if (notTheRequests(err)) return err;
  return platform::Error(ErrInvalidMapping, std::string(ErrInvalidMapping.message) + ": " + err.Message());
}

std::vector<std::string> blankPageNotes(const PDFTextPages& pages) {
  std::vector<std::string> out;
  const std::string_view text = pages.text;
  for (std::size_t i = 0; i < pages.page_starts.size(); ++i) {
    const std::size_t from = std::min(pages.page_starts[i], text.size());
    const std::size_t to = i + 1 < pages.page_starts.size() ? pages.page_starts[i + 1] : text.size();
    if (platform::TrimASCIISpace(text.substr(from, to > from ? to - from : 0)).empty())
      out.push_back("page " + std::to_string(i + 1) + " has no text; it may be a scan");
  }
  if (out.size() == pages.page_starts.size()) out.clear();
  return out;
}

void requireText(const PDFTextPages& pages) {
  if (platform::TrimASCIISpace(pages.text).empty()) {
    throw platform::Error(ErrUnreadableStatement, std::string(kNoTextMessage));
  }
}

}  // namespace zorv::imports
