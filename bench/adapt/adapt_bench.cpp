// adapt_unit of a front piece graded one size down, its outline flattened into 2,000 to 200,000 points,
// with fifteen items (a chest logo, a number, a sponsor line, a side badge, a row of hem badges, one
// item off the piece, one larger than it, and a band too wide for the graded waist). In process: the
// adaptation with the outline index beside the all-pairs routines (the same results, checked here), and the
// reading of the request; through the host: the call over the bridge. Then the content boxes: 100 to 100,000
// parts (beyond the bound of 10,000 in process). Usage: adapt_bench [largest point count the all-pairs
// reference runs at; default 100000]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include "adapt/adapt.hpp"
#include "json/json.hpp"
#include "support/host.hpp"
#include "support/measure.hpp"

namespace adapt = quorvina::core::adapt;
namespace json = quorvina::core::json;
using quorvina::testing::Host;
using quorvina::testing::median;
using quorvina::testing::seconds;

namespace {

// A front piece: a rounded box with a neckline, taken in at the waist by `waist` of its width, n points,
// in a frame of w x h at (x, y).
std::vector<adapt::Point> piece(std::size_t n, double x, double y, double w, double h, double waist) {
  std::vector<adapt::Point> pts;
  pts.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = 2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
    const double c = std::cos(t), s = std::sin(t);
    double px = 0.5 + 0.5 * std::copysign(std::pow(std::abs(c), 0.5), c);
    double py = 0.5 + 0.5 * std::copysign(std::pow(std::abs(s), 0.5), s);
    if (py < 0.5) py += 0.12 * std::exp(-std::pow((px - 0.5) / 0.12, 2));  // the neckline
    px = 0.5 + (px - 0.5) * (1 - waist * std::exp(-std::pow((py - 0.55) / 0.2, 2)));
    pts.push_back({x + w * px, y + h * py});
  }
  return pts;
}

adapt::AdaptRequest request(std::size_t points, std::size_t boxes) {
  adapt::AdaptRequest q;
  q.baseFrame = {0, 0, 500, 700};
  q.frame = {0, 0, 460, 665};
  q.fit = adapt::Fit::Cover;
  q.anchor = adapt::Anchor::Center;
  q.content = adapt::Rect{-5, -5, 510, 710};
  for (std::size_t i = 0; i < boxes; ++i)
    q.contentBoxes.push_back(i == 0 ? q.content : adapt::Rect{static_cast<double>(i % 400), 10, 60, 80});
  q.items = {{110, 140, 80, 80}, {150, 230, 200, 220}, {100, 560, 300, 60}, {30, 330, 60, 60},
             {600, 300, 40, 40}, {-50, -50, 700, 900}, {20, 370, 460, 30}};
  for (int i = 0; i < 8; ++i) q.items.push_back({60.0 + 48 * i, 640, 36, 36});  // along the hem
  q.baseOutline = piece(points, 0, 0, 500, 700, 0.05);
  q.outline = piece(points, 0, 0, 460, 665, 0.3);
  return q;
}

nlohmann::json rect_json(const adapt::Rect& r) {
  return {{"x", r.x}, {"y", r.y}, {"w", r.w}, {"h", r.h}};
}

nlohmann::json request_json(const adapt::AdaptRequest& q) {
  auto outline = [](const std::vector<adapt::Point>& pts) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& p : pts) a.push_back({p[0], p[1]});
    return a;
  };
  nlohmann::json boxes = nlohmann::json::array(), items = nlohmann::json::array();
  for (const auto& b : q.contentBoxes) boxes.push_back(rect_json(*b));
  for (const auto& r : q.items) items.push_back(rect_json(r));
  return {{"baseFrame", rect_json(q.baseFrame)},
          {"frame", rect_json(q.frame)},
          {"fit", "cover"},
          {"anchor", "center"},
          {"content", rect_json(*q.content)},
          {"contentBoxes", boxes},
          {"items", items},
          {"baseOutline", outline(*q.baseOutline)},
          {"outline", outline(*q.outline)}};
}

bool same(const adapt::AdaptResult& a, const adapt::AdaptResult& b) {
  return json::dump(adapt::adapt_result_json(a)) == json::dump(adapt::adapt_result_json(b));
}

struct Timing {
  double read = 0, host = 0;
};

// Reading (JSON text to request) and the host's call, medians of `rounds`.
Timing read_and_call(Host& host, const adapt::AdaptRequest& q, int rounds, std::string& answer) {
  const std::string args = nlohmann::json{{"request", request_json(q)}}.dump();
  std::vector<double> read, call;
  for (int i = 0; i < rounds; ++i) {
    read.push_back(seconds([&] {
      auto v = json::parse(args);
      auto r = adapt::read_adapt_request(*v->find("request"));
      if (!r) std::abort();
    }));
    call.push_back(seconds([&] {
      auto r = host.request("POST", "/ipc/adapt_unit", args, {{"Content-Type", "application/json"}});
      if (r.status != 200) {
        std::fprintf(stderr, "adapt_unit: %s\n", r.body.substr(0, 300).c_str());
        std::exit(1);
      }
      answer = r.body;
    }));
  }
  return {median(read), median(call)};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t reference_up_to = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  Host host;

  std::printf(
      "outline points | adapt, index (ms) | adapt, all pairs (ms) | ratio | read (ms) | host call (ms) "
      "| fixes\n");
  for (std::size_t n : {2'000, 20'000, 100'000, 200'000}) {
    const adapt::AdaptRequest q = request(n, 1);
    std::vector<double> indexed;
    adapt::AdaptResult got;
    for (int i = 0; i < 5; ++i) indexed.push_back(seconds([&] { got = adapt::adapt_design(q); }));
    double all = NAN;
    if (n <= reference_up_to) {
      adapt::AdaptResult want;
      all = seconds([&] {
        want = adapt::adapt_design(q, adapt::AllPairsOutline(*q.baseOutline),
                                   adapt::AllPairsOutline(*q.outline));
      });
      if (!same(got, want)) {
        std::fprintf(stderr, "the index and the all-pairs routines disagree at %zu points\n", n);
        return 1;
      }
    }
    std::string answer;
    const Timing t = read_and_call(host, q, 3, answer);
    std::string fixes;
    for (adapt::Fix f : got.fixes) fixes += f == adapt::Fix::None ? 'n' : f == adapt::Fix::Moved ? 'm' : 't';
    std::printf("%zu | %.2f | %.1f | %.0f | %.1f | %.1f | %s\n", n, median(indexed) * 1e3, all * 1e3,
                all / median(indexed), t.read * 1e3, t.host * 1e3, fixes.c_str());
  }

  std::printf("\ncontent boxes (2,000 outline points) | adapt (ms) | read (ms) | host call (ms)\n");
  for (std::size_t boxes : {100, 1'000, 10'000, 100'000}) {
    const adapt::AdaptRequest q = request(2'000, boxes);
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) times.push_back(seconds([&] { (void)adapt::adapt_design(q); }));
    if (boxes <= adapt::kMaxContentBoxes) {
      std::string answer;
      const Timing t = read_and_call(host, q, 3, answer);
      std::printf("%zu | %.2f | %.1f | %.1f\n", boxes, median(times) * 1e3, t.read * 1e3, t.host * 1e3);
    } else {
      std::printf("%zu (beyond the bound) | %.2f | - | -\n", boxes, median(times) * 1e3);
    }
  }
  return 0;
}
