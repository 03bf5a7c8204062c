/*
 * Reduces a backup document to a form that can be compared, and reports in text how two such forms
 * differ. Normalised first gathers a replacement text for each listed id, then strips fields, and
 * last walks the tree to put those texts in and sort the arrays. The gathering has to come first
 * because it reads ids and fields that the later steps erase or rewrite. Differences expects two
 * results of Normalised and returns an empty string when they are equal.
 */
#pragma once
// For tests: a backup document reduced to what a restore must keep. Ids
// become the natural key of what they name (a transfer group: its legs');
// times, versions, the book's name and the envelope and budget-line order go
// (a restore lays those out anew); arrays are sorted.

#include <algorithm>
#include <boost/json.hpp>
#include <iterator>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zorv::export_::testing {

inline boost::json::value Normalised(const boost::json::value& docIn) {
  namespace json = boost::json;
  json::value doc = docIn;
  json::object& top = doc.as_object();
  std::map<std::string, std::string> key;
  auto list = [&](const char* name) -> json::array* {
    auto* v = top.if_contains(name);
    return v && v->is_array() ? &v->as_array() : nullptr;
  };
  // The value keeps its JSON form, so a null reads "null" and stays distinct from a missing
  // member, "-".
  auto str = [](const json::value& e, const char* k) {
    return e.as_object().contains(k) ? json::serialize(e.at(k)) : std::string("-");
  };
  auto label = [&](const char* name, const char* prefix, auto&& natural) {
    if (auto* a = list(name)) {
      for (const auto& e : *a) key[std::string(e.at("id").as_string())] = prefix + natural(e);
    }
  };
  label("accounts", "account:", [&](const json::value& e) { return str(e, "name"); });
  label("stacks", "stack:", [&](const json::value& e) { return str(e, "name"); });
  label("envelopes", "envelope:", [&](const json::value& e) { return str(e, "name"); });
  // For example, txn:"2024-01-05""Shop"-1250"Cash". Transactions alike in all four fields share
  // one key, so references to them cannot be told apart.
  label("transactions", "txn:", [&](const json::value& e) {
    return str(e, "date") + str(e, "payee") + str(e, "amountCents") + str(e, "accountName");
  });
  // Reads the accounts' keys, so accounts must be labelled before this.
  label("reconciliations", "rec:", [&](const json::value& e) {
    return key[std::string(e.at("accountId").as_string())] + str(e, "statementDate");
  });
  // A transfer group is named by its legs.
  std::map<std::string, std::set<std::string>> legs;
  if (auto* a = list("transactions")) {
    for (const auto& t : *a) {
      const auto* g = t.as_object().if_contains("transferGroupId");
      if (g && g->is_string()) legs[std::string(g->as_string())].insert(key[std::string(t.at("id").as_string())]);
    }
  }
  // The set has put the legs' keys in order, so the group's text does not depend on which leg the
  // document lists first.
  for (const auto& [group, names] : legs) {
    std::string k = "group:";
    for (const auto& n : names) k += n + ";";
    key[group] = k;
  }
  // Ids that name nothing else in the document go before the arrays are sorted.
  for (const char* name : {"envelopeAllocations", "envelopeTransfers", "csvImportProfiles", "pdfImportProfiles",
                           "budgetLineItems", "envelopeAssignmentRules"}) {
    // These ids have no entry in the key map, so the walk would leave them as they are and equal
    // records would differ by their ids alone.
    if (auto* a = list(name)) {
      for (auto& e : *a) e.as_object().erase("id");
    }
  }
  if (auto* a = list("transactions")) {
    for (auto& t : *a) {
      auto* splits = t.as_object().if_contains("envelopeAllocations");
      if (splits && splits->is_array()) {
        for (auto& s : splits->as_array()) s.as_object().erase("id");
      }
    }
  }
  for (const char* name : {"envelopes", "budgetLineItems"}) {
    if (auto* a = list(name)) {
      for (auto& e : *a) e.as_object().erase("sortOrder");
    }
  }
  top.erase("name");
  std::function<void(json::value&)> walk = [&](json::value& v) {
    if (v.is_object()) {
      auto& o = v.as_object();
      for (const char* k : {"createdAt", "updatedAt", "exportedAt", "version", "startedAt"}) o.erase(k);
      for (auto& kv : o) walk(kv.value());
    } else if (v.is_array()) {
      // Elements are finished before they are sorted; otherwise the order would follow the raw ids
      // and times.
      for (auto& e : v.as_array()) walk(e);
      std::vector<std::string> texts;
      for (auto& e : v.as_array()) texts.push_back(json::serialize(e));
      std::sort(texts.begin(), texts.end());
      json::array sorted;
      for (auto& t : texts) sorted.push_back(json::parse(t));
      v = sorted;
    } else if (v.is_string()) {
      // Matches any string value that is wholly a known id, whatever its member is called; member
      // names are not replaced.
      auto it = key.find(std::string(v.as_string()));
      if (it != key.end()) v = json::string(it->second);
    }
  };
  walk(doc);
  return doc;
}

// The differences of two normalised documents, for a failure message: per
// key, up to `most` elements found on one side only.
inline std::string Differences(const boost::json::value& want, const boost::json::value& got, size_t most = 5) {
  namespace json = boost::json;
  std::string out;
  std::set<std::string> keys;
  for (const auto& kv : want.as_object()) keys.insert(std::string(kv.key()));
  for (const auto& kv : got.as_object()) keys.insert(std::string(kv.key()));
  for (const auto& k : keys) {
    const json::value* w = want.as_object().if_contains(k);
    const json::value* g = got.as_object().if_contains(k);
    if (w && g && *w == *g) continue;
    if (!w || !g || !w->is_array() || !g->is_array()) {
      out += k + ": " + (w ? json::serialize(*w).substr(0, 300) : "absent") + " became " +
             (g ? json::serialize(*g).substr(0, 300) : "absent") + "\n";
      continue;
    }
    // Multisets keep repeats: two equal elements wanted and one got count as one lost. Elements
    // are compared as text, so the order of an object's members matters here.
    std::multiset<std::string> a, b;
    for (const auto& e : w->as_array()) a.insert(json::serialize(e));
    for (const auto& e : g->as_array()) b.insert(json::serialize(e));
    std::vector<std::string> lost, added;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(lost));
    std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(added));
    // The counts are complete, even where the lines below stop at `most`.
    out += k + ": " + std::to_string(lost.size()) + " lost, " + std::to_string(added.size()) + " new\n";
    for (size_t i = 0; i < std::min(most, lost.size()); ++i) out += "  - " + lost[i].substr(0, 600) + "\n";
    for (size_t i = 0; i < std::min(most, added.size()); ++i) out += "  + " + added[i].substr(0, 600) + "\n";
  }
  return out;
}

}  // namespace zorv::export_::testing
