#pragma once
// The HTTP face of the PDF profile tools: the book's stored profiles, trying
// one on a statement, previewing an unsaved one, and the proposal of a
// language model with the switch that tells whether it is on.

#include "internal/imports/pdf/service.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/http/router.hpp"

namespace zorv::imports {

class PDFHandler {
 public:
  explicit PDFHandler(PDFService& svc) : svc_(svc) {}

  // Registers the routes on the session-guarded group of the /api tree.
  void Mount(platform::Router& r);

 private:
  void createAccountsPDF(platform::ResponseWriter& w, platform::Request& r);
  void listPDFProfiles(platform::ResponseWriter& w, platform::Request& r);
  void createPDFProfile(platform::ResponseWriter& w, platform::Request& r);
  void updatePDFProfile(platform::ResponseWriter& w, platform::Request& r);
  void deletePDFProfile(platform::ResponseWriter& w, platform::Request& r);
  void testPDFProfile(platform::ResponseWriter& w, platform::Request& r);
  void previewPDFProfile(platform::ResponseWriter& w, platform::Request& r);
  void proposePDFProfile(platform::ResponseWriter& w, platform::Request& r);
  void extractPDFText(platform::ResponseWriter& w, platform::Request& r);
  void pdfPage(platform::ResponseWriter& w, platform::Request& r);
  void detectPDFProfile(platform::ResponseWriter& w, platform::Request& r);
  void getImportsConfig(platform::ResponseWriter& w, platform::Request& r);

  PDFService& svc_;
};

}  // namespace zorv::imports
