#pragma once
// Reading the text of a statement PDF: every page's text through the PDFium
// pool, normalised and joined into one statement text with the byte offset at
// which each page begins.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/imports/readwork.hpp"
#include "internal/platform/core/context.hpp"
#include "internal/platform/core/error.hpp"

// Only a reference to the pool passes through here: its header (and the
// logging it brings) stays out of the package's shared records, which the
// fuzz targets compile on their own.
namespace zorv::pdfium {
class Pool;
class Page;
}  // namespace zorv::pdfium

namespace zorv::imports {

// The package's error values used here.
inline const platform::ErrorCode ErrUnreadableStatement{
    "this file could not be read well enough to tell which accounts it covers", "UnreadableStatement"};
inline const platform::ErrorCode ErrInvalidMapping{"invalid column mapping", "InvalidMapping"};
// What an unreadable statement says where the reason is known.
inline constexpr std::string_view kPasswordProtectedMessage =
    "this PDF is protected by a password; remove it and upload again";
inline constexpr std::string_view kNoTextMessage = "this PDF has no text to read; it may be a scan";
// What follows "page N" when a page shows its lines running down it (the
// engine gives such a page's lines bottom first).
inline constexpr std::string_view kTurnedPageWords =
    " is turned on its side; turn it upright, save the PDF and upload again";
// What follows "page N" when a page shows its lines upside down, drawn so on
// the page (the engine gives them bottom first too).
inline constexpr std::string_view kUpsideDownPageWords =
    " is upside down; turn it upright, save the PDF and upload again";
// Whether `message` is the refusal of a turned page (either words).
bool namesTurnedPage(std::string_view message);

// The mark the page reading writes before an amount where the table's
// heading sets its withdrawal and deposit columns apart: one in place of the
// blank before an amount under the money out column, two before one under
// the money in column (the empty cell beside it counted). White space to
// every other reading.
inline constexpr char kSideColumnMark = '\t';

// One page of a statement text: its normalised text and where it stands.
struct pageText {
  std::string text;
  std::size_t start = 0;  // byte offset of the page text in the statement text
  std::size_t end = 0;    // offset just past it, where its separating "\n" stands
};

struct PDFTextPages {
  std::string text;                      // every page text followed by one "\n"
  std::vector<std::size_t> page_starts;  // one per page, ascending, the first 0
};

struct PageTexts {
  std::vector<pageText> pages;
  std::string text;
};

// Reads every page's text of `pdf`, taking one instance from `pool` (waiting
// at most the pool's 30 seconds, and no longer than ctx lasts: a request whose
// client has gone stops waiting, and stops reading at the next page) and
// handing it back with the document closed.
// Errors: takeEngine's, ErrUnreadableStatement as
// "<message> (open pdf: <engine's reason>)" or "page N<kTurnedPageWords>" (or
// <kUpsideDownPageWords>),
// "get page count: ...", "get page %d text: ...".
PDFTextPages extractPDFTextPages(const platform::Context& ctx, pdfium::Pool& pool, std::string_view pdf);

// A page's text as the engine gives it, except where the engine joins two
// printed lines with a blank or breaks one (on pages whose every heading
// line, table cell or letter stands apart): on a page whose text runs left
// to right, a blank between two characters the second of which stands
// wholly below the first, by most of a line, is a line break, and a line
// break between two characters of one printed line is a blank, or nothing
// where they stand as close as a word's letters. And whether the page (one with
// text) shows its lines running down it, with the refusal that names it
// (`index` from 0): no figure of such a page is read or offered.
struct statementPage {
  std::string text;
  bool turned = false;
  bool upsideDown = false;  // turned, shown and drawn upside down
};
statementPage readStatementPage(pdfium::Page& page);
platform::Error turnedPageErr(int index, bool upsideDown = false);

// Normalises and joins raw page texts (page order).
PageTexts pageTextsFrom(const std::vector<std::string>& raw_pages);

// CR LF and lone CR become LF; a text ending in a lone CR loses it entirely.
std::string normalizePageText(std::string_view raw);

// The error a service operation answers for an extractPDFTextPages failure:
// ErrUnreadableStatement for an unreadable file (with its reason when it is
// a password or no text at all, else bare), the error itself
// when it was not the request's (notTheRequests: the context ended, or no
// PDF reader was free in time), otherwise ErrInvalidMapping with the cause's message
// ("invalid column mapping: ...").
platform::Error pdfTextErr(const platform::Error& err);

// For each page without text among pages with text (a scanned page in a
// statement the bank wrote), "page N has no text; it may be a scan": its
// rows cannot be read. Empty when every page has text, or none has.
std::vector<std::string> blankPageNotes(const PDFTextPages& pages);

// The statement's text, refused with kNoTextMessage when it holds nothing
// but blanks (pages that are pictures of paper).
void requireText(const PDFTextPages& pages);

}  // namespace zorv::imports
