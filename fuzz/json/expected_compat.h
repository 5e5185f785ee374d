#pragma once
// clang before 17 cannot compile libstdc++ 12's <expected> (it needs
// __cpp_concepts 202002L), and libFuzzer needs clang. For this target only,
// a minimal stand-in with the members the binder's code uses.
#include <expected>
#include <utility>
#include <variant>

#if !defined(__cpp_lib_expected)
namespace std {

template <class E>
class unexpected {
public:
    explicit unexpected(E e) : e_(std::move(e)) {}
    E& error() & { return e_; }
    E&& error() && { return std::move(e_); }

private:
    E e_;
};

template <class T, class E>
class expected {
public:
    expected(T v) : v_(std::in_place_index<0>, std::move(v)) {}
    template <class G>
    expected(unexpected<G> u) : v_(std::in_place_index<1>, std::move(u).error()) {}
    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    T& operator*() { return std::get<0>(v_); }
    T* operator->() { return &std::get<0>(v_); }
    const T& operator*() const { return std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& value() { return std::get<0>(v_); }
    E& error() { return std::get<1>(v_); }
    const E& error() const { return std::get<1>(v_); }

private:
    std::variant<T, E> v_;
};

}  // namespace std
#endif
