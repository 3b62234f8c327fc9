// Spans and the per-thread stack of the spans entered on a thread.
#include <algorithm>
#include <atomic>
#include <mutex>

#include "internal.hpp"
#include "nivaro_observability/span.hpp"

namespace nivaro_observability {

// The fields a span was made with stay in `given` for its whole life. The first record() moves
// the span over to `recorded`, a set that each later record() replaces with a changed copy; a
// reader holds whichever set it took, so no set changes while anyone reads it. Until then readers
// take `given` without locking.
struct Span::Data {
  Data(std::string name, std::vector<Field> fields, Span parent)
      : name(std::move(name)), given(std::move(fields)), parent(std::move(parent)) {}

  const std::string name;
  const std::vector<Field> given;
  const Span parent;
  mutable std::atomic<bool> has_recorded{false};
  mutable std::mutex mu;
  mutable std::shared_ptr<const std::vector<Field>> recorded;  // guarded by mu
};

namespace detail {
namespace {

struct Entry {
  Span span;
  std::uint64_t id;  // 0 for entries of a task scope, which leave by depth
};

// The spans entered on this thread, innermost last. An entry with no span hides those below it.
struct Entered {
  std::vector<Entry> entries;
  ~Entered();
};
thread_local Entered t_entered;
// Set once this thread's entries are destroyed: a thread-local object destroyed later may still
// log or end a guard, and must then find no spans rather than a destroyed vector.
thread_local bool t_entered_gone = false;

Entered::~Entered() {
  entries.clear();
  t_entered_gone = true;
}

std::vector<Entry>* entered() noexcept { return t_entered_gone ? nullptr : &t_entered.entries; }

// Guard ids are unique in the process, so a guard destroyed on another thread than the one it
// entered its span on (a coroutine that moved) can never take that thread's entry for its own.
std::atomic<std::uint64_t> g_next_guard_id{1};

const Span kNoSpan;

}  // namespace

const Span& current_span() noexcept {
  const auto* e = entered();
  return e == nullptr || e->empty() ? kNoSpan : e->back().span;
}

}  // namespace detail

Span::Span(std::string name, std::initializer_list<Field> fields)
    : Span(child_of(detail::current_span(), std::move(name), fields)) {}

Span::Span(std::string name, std::vector<Field> fields)
    : data_(std::make_shared<const Data>(std::move(name), std::move(fields), detail::current_span())) {}

Span Span::root(std::string name, std::initializer_list<Field> fields) {
  return child_of(Span(), std::move(name), fields);
}

Span Span::child_of(const Span& parent, std::string name, std::initializer_list<Field> fields) {
  return Span(std::make_shared<const Data>(std::move(name), std::vector<Field>(fields), parent));
}

Span Span::current() { return detail::current_span(); }

std::string_view Span::name() const noexcept { return data_ ? std::string_view(data_->name) : std::string_view(); }

const FieldValue* SpanFields::find(std::string_view name) const noexcept {
  for (const auto& f : *this)
    if (f.name == name) return &f.value;
  return nullptr;
}

SpanFields Span::fields() const noexcept {
  if (!data_) return SpanFields();
  // Before the first record() `given` is the set, and it never changes; from then on `recorded`
  // is, taken under the lock.
  if (!data_->has_recorded.load(std::memory_order_acquire))
    return SpanFields(std::shared_ptr<const std::vector<Field>>(data_, &data_->given));
  std::lock_guard lk(data_->mu);
  return SpanFields(data_->recorded);
}

std::optional<FieldValue> Span::field(std::string_view name) const {
  const SpanFields now = fields();
  if (const FieldValue* v = now.find(name)) return *v;
  return std::nullopt;
}

void Span::record(std::string_view name, FieldValue value) const {
  if (!data_) return;
  std::lock_guard lk(data_->mu);
  const bool first = !data_->has_recorded.load(std::memory_order_relaxed);
  auto next = std::make_shared<std::vector<Field>>(first ? data_->given : *data_->recorded);
  const auto it = std::find_if(next->begin(), next->end(), [name](const Field& f) { return f.name == name; });
  if (it != next->end()) it->value = std::move(value);
  else next->push_back({std::string(name), std::move(value)});
  data_->recorded = std::move(next);
  if (first) data_->has_recorded.store(true, std::memory_order_release);
}

const Span& Span::parent() const noexcept { return data_ ? data_->parent : detail::kNoSpan; }

SpanGuard::SpanGuard(Span span) : id_(detail::g_next_guard_id.fetch_add(1, std::memory_order_relaxed)) {
  if (auto* e = detail::entered()) e->push_back({std::move(span), id_});
}

SpanGuard::~SpanGuard() {
  // Normally the top entry. It is missing when a task scope already dropped it, or when the
  // guard ends on another thread; then there is nothing to leave here.
  auto* e = detail::entered();
  if (e == nullptr) return;
  const auto it = std::find_if(e->rbegin(), e->rend(), [this](const auto& entry) { return entry.id == id_; });
  if (it != e->rend()) e->erase(std::next(it).base());
}

SpanTaskScope::SpanTaskScope(const Span& span) {
  auto* e = detail::entered();
  depth_ = e != nullptr ? e->size() : 0;
  if (e != nullptr) e->push_back({span, 0});
}

SpanTaskScope::~SpanTaskScope() {
  auto* e = detail::entered();
  if (e != nullptr && e->size() > depth_) e->erase(e->begin() + static_cast<std::ptrdiff_t>(depth_), e->end());
}

}  // namespace nivaro_observability
