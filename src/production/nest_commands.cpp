/*
 * Turns the body of a nest_pieces call into a bounded search request, runs the search and answers
 * with its result, while cancel_nest can stop it from outside. The JSON head is first read into
 * plain meta structs; then sizes are checked and cells are copied from the body in the order the
 * head lists them. Cell and row bounds are settled before the search starts. The two commands meet
 * in the NestJobs entry of a job number: either may create the flag, and the end of the job
 * removes the entry.
 */
#include "production/nest_commands.hpp"

#include <sched.h>

#include <cstring>
#include <limits>
#include <map>
#include <optional>

#include "host/app.hpp"
#include "nest/blocks.hpp"
#include "nest/nest.hpp"

namespace quorvina::production {

using namespace host;
namespace {

namespace nest = core::nest;

// Used for every bound or layout failure; a malformed JSON head answers with the parser's own
// message instead.
constexpr std::string_view kInvalid = "El pedido de acomodado no es válido";

std::unexpected<std::string> nest_request_error() {
  return std::unexpected(std::string(kInvalid));
}

// Head entry of one tilted copy. It has its own size because its cells are a separate block in the
// body.
struct TiltMeta {
  double tilt = 0;
  std::int32_t w = 0;
  std::int32_t h = 0;
};

// Head entry of one mask, without its cells. An empty garment means the mask belongs to none and
// takes no part in garment blocks.
struct MaskMeta {
  std::string id;
  std::int32_t w = 0;
  std::int32_t h = 0;
  std::vector<std::int32_t> rotations;
  std::optional<std::int64_t> garment;
  std::vector<TiltMeta> tilted;
};

// Checks presence and type alone; the ranges of tilt, w and h are left to read_nest_request.
json::Result<TiltMeta> read_tilt_meta(const json::Value& v) {
  QV_TRY(o, json::Object::of(v, "TiltMeta"));
  QV_TRY(tilt, o.req<double>("tilt"));
  QV_TRY(w, o.req<std::int32_t>("w"));
  QV_TRY(h, o.req<std::int32_t>("h"));
  return TiltMeta{tilt, w, h};
}

json::Result<MaskMeta> read_mask_meta(const json::Value& v) {
  QV_TRY(o, json::Object::of(v, "MaskMeta"));
  MaskMeta m;
  QV_TRY(id, o.req<std::string>("id"));
  QV_TRY(w, o.req<std::int32_t>("w"));
  QV_TRY(h, o.req<std::int32_t>("h"));
  QV_TRY(rotations, o.req<std::vector<std::int32_t>>("rotations"));
  QV_TRY(garment, o.opt<std::optional<std::int64_t>>("garment", std::nullopt));
  m.id = std::move(id);
  m.w = w;
  m.h = h;
  m.rotations = std::move(rotations);
  m.garment = garment;
  // A missing key leaves the list empty, but a key that is present must hold an array.
  if (const json::Value* t = o.find("tilted")) {
    if (!t->is_array()) return std::unexpected(json::detail::invalid_type(*t, "a sequence"));
    for (const auto& e : t->items()) {
      QV_TRY(tilt, read_tilt_meta(e));
      m.tilted.push_back(tilt);
    }
  }
  return m;
}

struct NestMeta {
  std::uint32_t job = 0;
  std::vector<MaskMeta> masks;
  std::int32_t widthCells = 0;
  std::int32_t spacingCells = 0;
  std::uint32_t passes = 0;
  std::uint64_t timeLimitMs = 0;
  bool keepGarments = false;
  nest::BlockLayout blockLayout = nest::BlockLayout::Auto;
  std::int64_t maxLengthCells = 0;
};

// Stops at the first missing or mistyped key. Ranges are not checked here, and an empty masks
// array is accepted.
json::Result<NestMeta> read_nest_meta(const json::Value& v) {
  QV_TRY(o, json::Object::of(v, "NestMeta"));
  NestMeta m;
  QV_TRY(job, o.req<std::uint32_t>("job"));
  const json::Value* masks = o.find("masks");
  if (!masks) return std::unexpected(o.missing("masks"));
  if (!masks->is_array()) return std::unexpected(json::detail::invalid_type(*masks, "a sequence"));
  for (const auto& e : masks->items()) {
    QV_TRY(mask, read_mask_meta(e));
    m.masks.push_back(std::move(mask));
  }
  QV_TRY(width, o.req<std::int32_t>("widthCells"));
  QV_TRY(spacing, o.req<std::int32_t>("spacingCells"));
  QV_TRY(passes, o.req<std::uint32_t>("passes"));
  QV_TRY(time, o.req<std::uint64_t>("timeLimitMs"));
  QV_TRY(keep, o.req<bool>("keepGarments"));
  // The one optional key at this level: without it the layout stays Auto, while an unknown name is
  // an error that quotes it.
  if (const json::Value* b = o.find("blockLayout")) {
    if (!b->is_string()) return std::unexpected(json::detail::invalid_type(*b, "a string"));
    auto layout = nest::block_layout_from(b->string());
    if (!layout)
      return std::unexpected("unknown variant " + json::dump(json::Json(b->string())) +
                             ", expected one of `auto`, `row`, `column`" + json::at(*b));
    m.blockLayout = *layout;
  }
  QV_TRY(max_length, o.req<std::int64_t>("maxLengthCells"));
  m.job = job;
  m.widthCells = width;
  m.spacingCells = spacing;
  m.passes = passes;
  m.timeLimitMs = time;
  m.keepGarments = keep;
  m.maxLengthCells = max_length;
  return m;
}

// Exact quarter turns in one form each: 270 passes, while -90 and 360 are refused.
bool valid_rotation(std::int32_t r) {
  return r == 0 || r == 90 || r == 180 || r == 270;
}

// Copies c = w * h cells from the body at p, or fails when the body is too short.
bool take_cells(std::string_view body, std::uint64_t& p, std::int32_t w, std::int32_t h, std::uint64_t& total,
                std::vector<std::uint8_t>& out) {
  // Callers must have refused sizes below 1. Otherwise -1 x -1 would wrap to 1 here and pass as a
  // single cell. Positive 32-bit sizes cannot overflow the 64-bit product.
  const std::uint64_t c = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h);
  if (c > body.size() - p) return false;  // p <= body.size() always holds
  total += c;
  if (total > kMaxNestCells) return false;
  out.resize(c);
  std::memcpy(out.data(), body.data() + p, c);
  p += c;
  return true;
}

// The cells of the largest garment block that the search will build; the rows of all blocks are added to
// `rows`. Only the masks of garments with two or more masks can make blocks: they are moved out of the
// request, built into pieces on their own and moved back, and their blocks are laid out without building
// any block mask.
std::uint64_t largest_block_cells(nest::NestRequest& r, nest::NestRows& rows) {
  // Example: garments 7, none, 7, 9 give counts 7:2 and 9:1, so masks 0 and 2 are taken and the
  // other two stay behind in `all`.
  std::map<std::int64_t, std::size_t> counts;
  for (const nest::NestMask& m : r.masks)
    if (m.garment) ++counts[*m.garment];
  std::vector<nest::NestMask> all = std::move(r.masks);
  std::vector<std::size_t> taken;
  r.masks.clear();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!all[i].garment || counts[*all[i].garment] < 2) continue;
    taken.push_back(i);
    r.masks.push_back(std::move(all[i]));
  }
  // Switched off so that build_pieces makes single pieces and no blocks; the caller's value is put
  // back right after.
  const bool keep = r.keepGarments;
  r.keepGarments = false;
  std::vector<nest::NestPiece> pieces = nest::build_pieces(r).pieces;
  r.keepGarments = keep;
  // The k-th mask goes back to the slot it came from, so the request has its full list in the
  // original order before the blocks are measured against it.
  for (std::size_t k = 0; k < taken.size(); ++k) all[taken[k]] = std::move(r.masks[k]);
  r.masks = std::move(all);
  return nest::largest_block_cells(std::move(pieces), r, &rows);
}

}  // namespace

// Counts the CPUs in the affinity mask, not those of the machine: a process pinned to 4 of 16 gets
// 4.
unsigned available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 0;
}

Result<NestJob> read_nest_request(std::string_view body) {
  return read_nest_request(body, available_processors());
}

// Layout of the body: four length bytes, the JSON head, then for each mask its own cells followed
// by those of its tilts. With a 100-byte head, p starts at 104; a 2 x 3 mask takes 104 to 109 and
// its 3 x 3 tilt 110 to 118.
Result<NestJob> read_nest_request(std::string_view body, unsigned processors) {
  if (body.size() < 4) return nest_request_error();
  std::uint32_t length = 0;
  // Little-endian, read from the highest byte down: 2C 01 00 00 gives 300. The unsigned cast keeps
  // bytes above 7F from sign-extending over the others.
  for (int i = 3; i >= 0; --i) length = length << 8 | static_cast<unsigned char>(body[i]);
  // Subtracting from the size, already known to be at least 4, avoids a sum that could overflow.
  if (static_cast<std::uint64_t>(length) > body.size() - 4) return nest_request_error();

  auto parsed = json::parse(body.substr(4, length));
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  QV_TRY(meta, read_nest_meta(*parsed));

  // These limits come before the reserve and the loop below, so a head cannot make them larger
  // than kMaxNestMasks.
  if (meta.widthCells < 1 || meta.spacingCells < 0 || meta.spacingCells > kMaxNestSpacing ||
      meta.masks.size() > kMaxNestMasks || meta.timeLimitMs > kMaxTimeLimitMs)
    return nest_request_error();

  NestJob out;
  out.job = meta.job;
  nest::NestRequest& r = out.request;
  std::uint64_t p = 4 + static_cast<std::uint64_t>(length);
  std::uint64_t total = 0;
  r.masks.reserve(meta.masks.size());
  for (auto& m : meta.masks) {
    if (m.w < 1 || m.h < 1) return nest_request_error();
    if (m.rotations.size() > kMaxRotations || m.tilted.size() > kMaxTilts) return nest_request_error();
    for (std::int32_t rot : m.rotations)
      if (!valid_rotation(rot)) return nest_request_error();
    nest::NestMask mask;
    mask.id = std::move(m.id);
    mask.w = m.w;
    mask.h = m.h;
    if (!take_cells(body, p, m.w, m.h, total, mask.cells)) return nest_request_error();
    mask.rotations = std::move(m.rotations);
    mask.garment = m.garment;
    for (const auto& t : m.tilted) {
      // Written as a negated comparison so that NaN is refused too; `> 45` would let it through.
      if (!(std::abs(t.tilt) <= 45)) return nest_request_error();
      if (t.w < 1 || t.h < 1) return nest_request_error();
      nest::NestTilt tilt;
      tilt.tilt = t.tilt;
      tilt.w = t.w;
      tilt.h = t.h;
      if (!take_cells(body, p, t.w, t.h, total, tilt.cells)) return nest_request_error();
      mask.tilts.push_back(std::move(tilt));
    }
    r.masks.push_back(std::move(mask));
  }
  // Trailing bytes after the last block are allowed.
  const std::uint32_t workers = processors > 1 ? processors - 1 : 1;
  // Each worker adds the full number of passes: 8 processors give 7 workers, and 5 passes become
  // 35. The product is taken in 64 bits and capped below, since the request holds 32.
  const std::uint64_t total_passes = static_cast<std::uint64_t>(meta.passes) * workers;
  r.timeLimitMs = meta.timeLimitMs;
  r.maxLengthCells = meta.maxLengthCells;
  r.widthCells = meta.widthCells;
  r.spacingCells = meta.spacingCells;
  r.totalPasses = total_passes > std::numeric_limits<std::uint32_t>::max()
                      ? std::numeric_limits<std::uint32_t>::max()
                      : static_cast<std::uint32_t>(total_passes);
  r.workers = workers;
  r.keepGarments = meta.keepGarments;
  r.blockLayout = meta.blockLayout;
  // The rows of runs of the pieces and of one pass's sheets, before any piece is built.
  nest::NestRows rows = nest::request_rows(r);
  if (rows.variants + rows.pass > nest::kMaxNestRows) return nest_request_error();
  // The masks of garment blocks count into the cell bound, and their rows into the row bound, before any
  // block is built.
  if (r.keepGarments) {
    // take_cells has kept total within kMaxNestCells, so the subtraction cannot wrap. With 200 Mi
    // cells in the body, the largest block may use 56 Mi.
    if (largest_block_cells(r, rows) > kMaxNestCells - total) return nest_request_error();
    // Checked again because the call above has added the block rows to `rows`.
    if (rows.variants + rows.pass > nest::kMaxNestRows) return nest_request_error();
  }
  return out;
}

namespace {

// The search's events, emitted to the page; a failure to emit is ignored.
class AppSink : public nest::NestSink {
 public:
  explicit AppSink(App& app) : app_(app) {}
  void preview(std::uint32_t job, const nest::NestResult& result) override {
    app_.emit("nest-preview", nest::nest_preview_payload(job, result));
  }
  void progress(std::uint32_t job, std::uint32_t passes) override {
    app_.emit("nest-progress", nest::nest_progress_payload(job, passes));
  }

 private:
  App& app_;
};

// Removes the job's entry by number when the job ends, however it ends.
struct EntryGuard {
  NestJobs& jobs;
  std::uint32_t job;
  ~EntryGuard() { jobs.remove(job); }
};

// The context points at the local sink, so the search must be finished with both when nest_run
// returns.
nest::NestResult nest_task(App& app, nest::NestRequest request, CancelFlag flag, std::uint32_t job) {
  AppSink sink(app);
  nest::NestContext context;
  context.sink = &sink;
  context.job = job;
  context.progressInstant = nest::Clock::now();
  nest::NestResult result = nest::nest_run(std::move(request), flag, context);
  return result;
}

// Runs on the blocking pool: reading, the search and the answer.
Result<Reply> nest_pieces(Call& call, App& app) {
  auto& jobs = app.state<NestJobs>();
  QV_TRY(body, raw_body(call));
  auto job = read_nest_request(*body);
  if (!job) return std::unexpected(std::move(job.error()));
  // Swapping frees the buffer, which clear() would keep allocated; otherwise the cells would be
  // held twice during the whole search.
  std::string().swap(*body);  // the cells now live in the request

  // Taken only after the request was accepted, so a refused one leaves no entry. A flag that
  // cancel_nest has already set is kept, and the job then starts cancelled.
  CancelFlag flag = jobs.flag(job->job);
  // Declared before the search so that an exception also removes the entry.
  EntryGuard guard{jobs, job->job};
  nest::NestResult result = nest_task(app, std::move(job->request), std::move(flag), job->job);
  std::string out;
  out.reserve(128);
  nest::write_nest_result(result, out);
  return Reply{Reply::Kind::Json, std::move(out)};
}

Result<Reply> cancel_nest(Call& call, App& app) {
  auto& jobs = app.state<NestJobs>();
  QV_TRY(job, arg<std::uint32_t>(call, "job"));
  // Creates the entry if the job has not registered yet, so an early cancel is not lost. Relaxed
  // order is enough because the flag publishes no other data.
  jobs.flag(job)->store(true, std::memory_order_relaxed);
  return Reply::null();
}

// The search may block for long, so it goes to the blocking pool; cancelling just stores a flag
// and need not wait for a place there.
constexpr Command kCommands[] = {
    {"nest_pieces", Runs::Blocking, &nest_pieces},
    {"cancel_nest", Runs::Main, &cancel_nest},
};

}  // namespace

std::span<const Command> nest_commands() {
  return kCommands;
}

}  // namespace quorvina::production
