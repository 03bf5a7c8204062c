/*
 * Keeps routes in a tree with one node per path segment and sends each request down it.
 * Registration grows the tree and wraps the handler in its group's middleware on the spot. Serving
 * splits the path, searches the tree, then runs an endpoint or hands the remaining path to a
 * mounted tree, which repeats the search. A router and its groups share one tree; a mounted tree
 * refers back to its parent for the not-found handler. Nothing here locks, so register everything
 * before serving from several threads.
 */
#include "internal/platform/http/router.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include "internal/platform/scrub/scrub.hpp"

namespace zorv::platform {

namespace {

// The pieces are views into the caller's string, which must outlive them. The result has at least
// one element.
std::vector<std::string_view> SplitPath(std::string_view path) {
  // "/a/b" gives {"a","b"}; "/" gives {""}; "/a/" gives {"a",""}.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// "{}" has no name inside, so it is too short here and counts as a literal segment.
bool IsParamSegment(std::string_view seg) {
  return seg.size() >= 3 && seg.front() == '{' && seg.back() == '}' && seg.find('/') == std::string_view::npos;
}

void DefaultNotFound(ResponseWriter& w, Request&) { WriteError(w, 404, "not found"); }

}  // namespace

namespace detail {

struct Endpoint {
  Handler handler;
  std::string pattern;
  // In path order, paired by index with Match::values. They belong to the endpoint because routes
  // that share a parameter node may name it differently.
  std::vector<std::string> param_names;
  // The checks run before the body is read (Router::CheckBeforeBody); they
  // end in a step that marks the request as passed. Empty: none.
  Handler body_check;
};

// The mark that a request passed every check of its route's body_check.
constexpr std::string_view kBodyCheckPassed = "router.body_check_passed";

struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
  std::unique_ptr<Node> param;
  std::map<std::string, Endpoint, std::less<>> endpoints;  // by method
  // A sub-router mounted here: it gets every path under this node.
  Handler mount;
  // Lets Lookup go down into the sub-router without calling `mount`, which would run middleware.
  std::shared_ptr<Mux> mount_mux;  // the sub-router behind `mount`
  std::string mount_prefix;
  std::vector<std::string> mount_param_names;
};

struct Mux : std::enable_shared_from_this<Mux> {
  std::vector<Middleware> mws;
  Handler chain;  // mws around RouteHTTP
  Node root;
  Handler not_found;
  // Weak because the parent owns this tree through its mount; a shared pointer back would keep
  // both alive forever.
  std::weak_ptr<Mux> parent;  // not-found handler comes from here when unset
  bool has_routes = false;
  std::vector<std::function<bool(const Request&)>> quick;

  // After a successful Find exactly one of `endpoint` and `mount_node` is set.
  struct Match {
    const Endpoint* endpoint = nullptr;
    const Node* mount_node = nullptr;
    std::string rest;  // for a mount: the path left for the sub-router
    std::vector<std::string> values;
  };

  // Walks the tree along `segs`, creating missing nodes, and appends the parameter names in path
  // order. "{id}" and "{run}" at the same position lead to the same node.
  Node* Insert(const std::vector<std::string_view>& segs, std::vector<std::string>& names) {
    Node* n = &root;
    for (std::string_view seg : segs) {
      if (IsParamSegment(seg)) {
        names.emplace_back(seg.substr(1, seg.size() - 2));
        if (!n->param) n->param = std::make_unique<Node>();
        n = n->param.get();
      } else {
        auto it = n->literal.find(seg);
        if (it == n->literal.end()) it = n->literal.emplace(std::string(seg), std::make_unique<Node>()).first;
        n = it->second.get();
      }
    }
    return n;
  }

  // Rebuilds the path from segment `i` on: {"api","jobs","9"} with i = 1 gives "/jobs/9". With
  // nothing left it gives "/", so a sub-router's path begins with a slash.
  static std::string Rest(const std::vector<std::string_view>& segs, std::size_t i) {
    std::string out;
    for (std::size_t k = i; k < segs.size(); ++k) {
      out.push_back('/');
      out.append(segs[k]);
    }
    return out.empty() ? "/" : out;
  }

  static const Endpoint* ForMethod(const Node& n, std::string_view method) {
    auto it = n.endpoints.find(method);
    if (it != n.endpoints.end()) return &it->second;
    if (method == "HEAD") {
      it = n.endpoints.find("GET");
      if (it != n.endpoints.end()) return &it->second;
    }
    return nullptr;
  }

  // Depth-first search that backs out of dead ends, trying the literal child, then the parameter
  // child, then the mount. `allowed` gathers the methods of nodes where the path ended but the
  // method did not fit; it means something only when the whole search fails.
  bool Find(const Node& n, const std::vector<std::string_view>& segs, std::size_t i, std::string_view method, Match& m,
            std::set<std::string>& allowed) const {
    if (i == segs.size()) {
      if (const Endpoint* e = ForMethod(n, method)) {
        m.endpoint = e;
        return true;
      }
      for (const auto& [meth, e] : n.endpoints) allowed.insert(meth);
      if (n.mount) {
        m.mount_node = &n;
        m.rest.assign(1, '/');  // (assigning a literal trips a false -Wrestrict in GCC 12)
        return true;
      }
      return false;
    }
    if (auto it = n.literal.find(segs[i]); it != n.literal.end()) {
      if (Find(*it->second, segs, i + 1, method, m, allowed)) return true;
    }
    // Taken also when the literal child matched the segment but failed further down.
    if (n.param && !segs[i].empty()) {
      m.values.emplace_back(segs[i]);
      if (Find(*n.param, segs, i + 1, method, m, allowed)) return true;
      // Takes the value back, or later values would pair with the wrong names.
      m.values.pop_back();
    }
    // Tried last, so this tree's own routes below the prefix win over the sub-router.
    if (n.mount) {
      m.mount_node = &n;
      m.rest = Rest(segs, i);
      return true;
    }
    return false;
  }

  // The route that a request for `path` by `method` reaches, sub-routers
  // included; null when none.
  const Endpoint* Lookup(std::string_view path, std::string_view method) const {
    auto segs = SplitPath(path);
    Match m;
    std::set<std::string> allowed;
    if (!Find(root, segs, 0, method, m, allowed)) return nullptr;
    if (m.endpoint != nullptr) return m.endpoint;
    if (m.mount_node->mount_mux) return m.mount_node->mount_mux->Lookup(m.rest, method);
    return nullptr;
  }

  // Climbs from parent to parent until a handler is set; null when none is.
  const Handler* NotFoundHandler() const {
    if (not_found) return &not_found;
    if (auto p = parent.lock()) return p->NotFoundHandler();
    return nullptr;
  }

  void RouteHTTP(ResponseWriter& w, Request& r) const {
    auto segs = SplitPath(r.routing_path);
    Match m;
    std::set<std::string> allowed;
    if (Find(root, segs, 0, r.method, m, allowed)) {
      if (m.endpoint != nullptr) {
        // The values move into the request, so `m.values` must not be read after this.
        for (std::size_t k = 0; k < m.values.size() && k < m.endpoint->param_names.size(); ++k) {
          r.route_params.emplace_back(m.endpoint->param_names[k], std::move(m.values[k]));
        }
        // Appends, since each mount passed on the way has already added its prefix: "/api" then
        // "/jobs/{id}".
        r.route_pattern += m.endpoint->pattern;
        m.endpoint->handler(w, r);
        return;
      }
      const Node& n = *m.mount_node;
      for (std::size_t k = 0; k < m.values.size() && k < n.mount_param_names.size(); ++k) {
        r.route_params.emplace_back(n.mount_param_names[k], std::move(m.values[k]));
      }
      r.route_pattern += n.mount_prefix;
      // The sub-router's RouteHTTP splits this shortened path, so it must be set before the mount
      // runs.
      r.routing_path = std::move(m.rest);
      n.mount(w, r);
      return;
    }
    // No route: the pattern stays unknown so the request log falls back to the path template.
    r.route_pattern.clear();
    if (!allowed.empty()) {
      // HEAD falls back to GET, so it is allowed wherever GET is. The set keeps the header's
      // methods sorted.
      if (allowed.count("GET") != 0) allowed.insert("HEAD");
      std::string allow;
      for (const auto& meth : allowed) {
        if (!allow.empty()) allow += ", ";
        allow += meth;
      }
      w.Header().Set("Allow", allow);
      WriteError(w, 405, "method not allowed");
      return;
    }
    if (const Handler* nf = NotFoundHandler()) {
      (*nf)(w, r);
    } else {
      DefaultNotFound(w, r);
    }
  }

  void Serve(ResponseWriter& w, Request& r) const {
    if (chain) {
      chain(w, r);
    } else {
      RouteHTTP(w, r);
    }
  }
};

}  // namespace detail

Router::Router() : mux_(std::make_shared<detail::Mux>()) {}

Router::Router(std::shared_ptr<detail::Mux> mux, std::vector<Middleware> inline_mws, bool inline_group,
               std::vector<Middleware> body_checks)
    : mux_(std::move(mux)),
      inline_mws_(std::move(inline_mws)),
      inline_(inline_group),
      body_checks_(std::move(body_checks)) {}

// A group only extends its own list, which later Handle calls copy into their routes. Otherwise
// the middleware wraps the whole tree, and the chain is rebuilt from the full list.
void Router::Use(Middleware mw) {
  if (inline_) {
    inline_mws_.push_back(std::move(mw));
    return;
  }
  if (mux_->has_routes) throw std::logic_error("router: all middleware must be added before the first route");
  mux_->mws.push_back(std::move(mw));
  // A raw pointer, because a shared one held in the tree's own chain would keep the tree alive
  // forever.
  detail::Mux* raw = mux_.get();
  mux_->chain = Chain(mux_->mws, [raw](ResponseWriter& w, Request& r) { raw->RouteHTTP(w, r); });
}

// Starts from a copy of the group's list, so later additions to either router do not reach the
// other. The tree's own middleware is left out: it already runs around the whole tree.
Router Router::WithList(std::vector<Middleware> mws) const {
  std::vector<Middleware> all = inline_ ? inline_mws_ : std::vector<Middleware>{};
  for (auto& mw : mws) all.push_back(std::move(mw));
  return Router(mux_, std::move(all), true, body_checks_);
}

void Router::Group(const std::function<void(Router&)>& fn) {
  Router g(mux_, inline_ ? inline_mws_ : std::vector<Middleware>{}, true, body_checks_);
  fn(g);
}

void Router::CheckBeforeBody(Middleware check) {
  if (!inline_) throw std::logic_error("router: checks before the body belong to a group");
  body_checks_.push_back(std::move(check));
}

// Runs the checks on a copy with a throwaway recorder, so neither their answer nor their changes
// reach the real request. The mark is set by the last step, so its absence means that a check did
// not pass the request on.
BodyAdmission Router::AdmitBody(const Request& r) const {
  const detail::Endpoint* e = mux_->Lookup(r.path.empty() ? "/" : r.path, r.method);
  if (e == nullptr || !e->body_check) return BodyAdmission::kUnproven;
  Request probe = r;
  probe.body.reset();
  ResponseRecorder w;
  e->body_check(w, probe);
  return probe.Value<bool>(std::string(detail::kBodyCheckPassed)) != nullptr ? BodyAdmission::kProven
                                                                             : BodyAdmission::kRefused;
}

// `sub` may go away afterwards: the mount holds its tree.
void Router::Route(std::string_view prefix, const std::function<void(Router&)>& fn) {
  Router sub;
  fn(sub);
  Mount(prefix, sub);
}

void Router::Mount(std::string_view prefix, const Router& sub) {
  std::string p(prefix);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty() || p.front() != '/') throw std::invalid_argument("router: mount prefix must begin with \"/\"");
  std::vector<std::string> names;
  // Mounting at "/" must use the root node itself; SplitPath would give one empty segment and put
  // the mount a level lower.
  auto segs = p == "/" ? std::vector<std::string_view>{} : SplitPath(p);
  detail::Node* n = mux_->Insert(segs, names);
  if (n->mount) throw std::logic_error("router: a sub-router is already mounted at " + p);
  std::shared_ptr<detail::Mux> target = sub.mux_;
  if (target.get() == mux_.get()) throw std::logic_error("router: cannot mount a router on itself");
  // A tree has one parent, so its not-found fallback follows the latest mount.
  target->parent = mux_;
  // The captured shared pointer keeps the sub-router's tree alive. The group's middleware runs
  // before any of the sub-router's own.
  n->mount = Chain(inline_mws_, [target](ResponseWriter& w, Request& r) { target->Serve(w, r); });
  n->mount_mux = target;
  // Empty for "/", so that joining "/" and "/x" gives "/x" and not "//x".
  n->mount_prefix = p == "/" ? "" : p;
  n->mount_param_names = std::move(names);
  mux_->has_routes = true;
}

void Router::Handle(std::string_view method, std::string_view pattern, Handler h) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("router: pattern must begin with \"/\": " + std::string(pattern));
  }
  std::vector<std::string> names;
  detail::Node* n = mux_->Insert(SplitPath(pattern), names);
  if (n->endpoints.count(method) != 0) {
    throw std::logic_error("router: duplicate route " + std::string(method) + " " + std::string(pattern));
  }
  Handler body_check;
  if (!body_checks_.empty()) {
    // The final step is reached only if every check calls the next one.
    body_check = Chain(body_checks_,
                       [](ResponseWriter&, Request& r) { r.SetValue(std::string(detail::kBodyCheckPassed), true); });
  }
  // The chain is fixed here, so a later Use on the group leaves this route unchanged.
  n->endpoints[std::string(method)] =
      detail::Endpoint{Chain(inline_mws_, std::move(h)), std::string(pattern), std::move(names), std::move(body_check)};
  mux_->has_routes = true;
}

// Stored on the shared tree, so setting it through a group replaces the handler for the whole
// router, wrapped in that group's middleware.
void Router::NotFound(Handler h) { mux_->not_found = Chain(inline_mws_, std::move(h)); }

void Router::Quick(std::function<bool(const Request&)> when) { mux_->quick.push_back(std::move(when)); }

// Asks only this tree's predicates, not those of mounted sub-routers. False when there are none.
bool Router::IsQuick(const Request& r) const {
  return std::any_of(mux_->quick.begin(), mux_->quick.end(), [&](const auto& when) { return when(r); });
}

// Routing appends to the pattern and parameters, so both start empty. Only `routing_path` is
// shortened on the way; `path` stays whole.
void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  r.routing_path = r.path.empty() ? "/" : r.path;
  r.route_pattern.clear();
  r.route_params.clear();
  mux_->Serve(w, r);
}

Handler Router::AsHandler() const {
  Router self = *this;
  return [self](ResponseWriter& w, Request& r) { self.ServeHTTP(w, r); };
}

// When a sub-router's middleware answers before routing goes on, the pattern holds just the
// prefixes joined so far.
std::string RequestRoute(const Request& r) {
  if (!r.route_pattern.empty()) return r.route_pattern;
  return platform::scrub::RouteTemplate(r.path);
}

}  // namespace zorv::platform
