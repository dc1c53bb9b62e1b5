#pragma once

namespace vandrel::util {

// Visits a variant with one lambda per alternative: std::visit(Overloaded{[](A) {}, [](B) {}}, v).
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace vandrel::util
