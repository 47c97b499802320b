#pragma once
// The storage of a description's kind: a tagged union over the kind structs
// in which only the small kinds are held in place and the large ones on the
// heap. A plan holds one description per node, and most nodes are of small
// kinds; held in place, every node would be as large as the largest kind.
//
// Reading it is by kind, as with std::variant, but through the functions
// below: `get`, `get_if`, `holds_alternative` and `visit_kind`, which hand the
// kind struct itself (`const K&`), whether it is held in place or not.

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

namespace oc_observatory_models::desc {

// Kinds larger than this live on the heap.
inline constexpr std::size_t kInlineKindBytes = 48;

// One heap-held kind with value semantics. A moved-from box is empty: it may
// be assigned, copied, compared or destroyed, not read.
template <class K>
class Boxed {
 public:
  Boxed() : p_(std::make_unique<K>()) {}
  explicit Boxed(const K& k) : p_(std::make_unique<K>(k)) {}
  explicit Boxed(K&& k) : p_(std::make_unique<K>(std::move(k))) {}
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<K>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<K>(*o.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  ~Boxed() = default;

  K& get() { return *p_; }
  const K& get() const { return *p_; }
  bool operator==(const Boxed& o) const { return p_ && o.p_ ? *p_ == *o.p_ : p_ == o.p_; }

 private:
  std::unique_ptr<K> p_;
};

template <class K>
using KindSlot = std::conditional_t<(sizeof(K) > kInlineKindBytes), Boxed<K>, K>;

template <class K>
K& unslot(K& k) {
  return k;
}
template <class K>
const K& unslot(const K& k) {
  return k;
}
template <class K>
K& unslot(Boxed<K>& b) {
  return b.get();
}
template <class K>
const K& unslot(const Boxed<K>& b) {
  return b.get();
}

template <class T, class... K>
constexpr std::size_t kind_index() {
  constexpr bool kIs[] = {std::is_same_v<T, K>...};
  for (std::size_t i = 0; i < sizeof...(K); ++i)
    if (kIs[i]) return i;
  return sizeof...(K);
}

// Alternative i is the kind at position i, as in std::variant<K...>.
template <class... K>
class KindVariant {
 public:
  // The kinds as a plain list, for type computations.
  using Kinds = std::variant<K...>;
  template <std::size_t I>
  using Kind = std::variant_alternative_t<I, Kinds>;
  template <class T>
  static constexpr std::size_t kIndexOf = kind_index<T, K...>();

  KindVariant() = default;
  template <class T, std::size_t I = kIndexOf<T>>
    requires(I < sizeof...(K))
  explicit KindVariant(std::in_place_type_t<T>) : slots_(std::in_place_index<I>) {}
  template <class T, std::size_t I = kIndexOf<std::remove_cvref_t<T>>>
    requires(I < sizeof...(K))
  KindVariant(T&& kind)  // NOLINT: implicit, as a variant is from its alternatives
      : slots_(std::in_place_index<I>, std::forward<T>(kind)) {}

  std::size_t index() const { return slots_.index(); }

  template <std::size_t I>
  Kind<I>& emplace() {
    return unslot(slots_.template emplace<I>());
  }
  template <class T, std::size_t I = kIndexOf<T>>
    requires(I < sizeof...(K))
  T& emplace() {
    return emplace<I>();
  }

  template <std::size_t I>
  Kind<I>& at() {
    return unslot(*std::get_if<I>(&slots_));
  }
  template <std::size_t I>
  const Kind<I>& at() const {
    return unslot(*std::get_if<I>(&slots_));
  }

  // Calls f with the held kind.
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit([&](const auto& slot) -> decltype(auto) { return std::forward<F>(f)(unslot(slot)); }, slots_);
  }
  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit([&](auto& slot) -> decltype(auto) { return std::forward<F>(f)(unslot(slot)); }, slots_);
  }

  bool operator==(const KindVariant&) const = default;

 private:
  std::variant<KindSlot<K>...> slots_;
};

template <class V>
struct is_kind_variant : std::false_type {};
template <class... K>
struct is_kind_variant<KindVariant<K...>> : std::true_type {};

// The kind at position I; the held kind must be that one.
template <std::size_t I, class... K>
auto& get(KindVariant<K...>& v) {
  return v.template at<I>();
}
template <std::size_t I, class... K>
const auto& get(const KindVariant<K...>& v) {
  return v.template at<I>();
}
template <class T, class... K>
T& get(KindVariant<K...>& v) {
  return v.template at<KindVariant<K...>::template kIndexOf<T>>();
}
template <class T, class... K>
const T& get(const KindVariant<K...>& v) {
  return v.template at<KindVariant<K...>::template kIndexOf<T>>();
}

template <class T, class... K>
bool holds_alternative(const KindVariant<K...>& v) {
  return v.index() == KindVariant<K...>::template kIndexOf<T>;
}

template <class T, class... K>
const T* get_if(const KindVariant<K...>* v) {
  return v && holds_alternative<T>(*v) ? &get<T>(*v) : nullptr;
}
template <class T, class... K>
T* get_if(KindVariant<K...>* v) {
  return v && holds_alternative<T>(*v) ? &get<T>(*v) : nullptr;
}

// Calls f with the held kind struct.
template <class F, class... K>
decltype(auto) visit_kind(F&& f, const KindVariant<K...>& v) {
  return v.visit(std::forward<F>(f));
}
template <class F, class... K>
decltype(auto) visit_kind(F&& f, KindVariant<K...>& v) {
  return v.visit(std::forward<F>(f));
}

}  // namespace oc_observatory_models::desc

// Position and kind traits, so that type computations written for a
// std::variant of the kinds hold for the storage as well.
template <class... K>
struct std::variant_size<oc_observatory_models::desc::KindVariant<K...>>
    : std::integral_constant<std::size_t, sizeof...(K)> {};
template <std::size_t I, class... K>
struct std::variant_alternative<I, oc_observatory_models::desc::KindVariant<K...>> {
  using type = std::variant_alternative_t<I, std::variant<K...>>;
};
