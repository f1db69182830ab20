// An unordered map from an 8-bit port number to a value, looked up in one step.
//
// The simulator reads its sensors by port after every step; a hash map spends a
// division on each lookup, while 256 possible keys fit a table of pointers. It offers
// the part of std::unordered_map that the simulation and its users need (operator[],
// at, find, count, erase, size, iteration over key/value pairs) with the same
// guarantees for references: an entry stays where it is until it is erased.
// Iteration runs in ascending port order. Copies are deep. Not thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <utility>

namespace corvin::sim {

template <typename T>
class PortMap {
public:
    using value_type = std::pair<const std::uint8_t, T>;

private:
    static constexpr std::size_t kSlots = 256;
    using SlotArray = std::array<std::unique_ptr<value_type>, kSlots>;

public:
    using key_type = std::uint8_t;
    using mapped_type = T;
    using size_type = std::size_t;

    template <bool Const>
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = PortMap::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<Const, const value_type*, value_type*>;
        using reference = std::conditional_t<Const, const value_type&, value_type&>;
        using Slots = std::conditional_t<Const, const SlotArray*, SlotArray*>;

        Iterator() = default;
        Iterator(Slots slots, std::size_t at) : slots_(slots), at_(at) { skipEmpty(); }
        // A mutable iterator converts to a const one.
        template <bool C = Const, typename = std::enable_if_t<C>>
        Iterator(const Iterator<false>& other) : slots_(other.slots_), at_(other.at_) {}

        reference operator*() const { return *(*slots_)[at_]; }
        pointer operator->() const { return (*slots_)[at_].get(); }
        Iterator& operator++() {
            ++at_;
            skipEmpty();
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const Iterator& a, const Iterator& b) { return a.at_ == b.at_; }

    private:
        friend class PortMap;
        template <bool>
        friend class Iterator;

        void skipEmpty() {
            while (at_ < kSlots && !(*slots_)[at_]) {
                ++at_;
            }
        }

        Slots slots_ = nullptr;
        std::size_t at_ = kSlots;
    };
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;

    PortMap() = default;
    PortMap(const PortMap& other) { copyFrom(other); }
    PortMap(PortMap&& other) noexcept = default;
    PortMap& operator=(const PortMap& other) {
        if (this != &other) {
            PortMap copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    PortMap& operator=(PortMap&& other) noexcept = default;
    ~PortMap() = default;

    // The value under `port`, or null: the lookup the simulation makes per reading.
    T* get(std::uint8_t port) {
        const auto& slot = slots_[port];
        return slot ? &slot->second : nullptr;
    }
    const T* get(std::uint8_t port) const {
        const auto& slot = slots_[port];
        return slot ? &slot->second : nullptr;
    }

    // The value under `port`, default-constructed first when there is none.
    T& operator[](std::uint8_t port) {
        auto& slot = slots_[port];
        if (!slot) {
            slot = std::make_unique<value_type>(port, T{});
            ++size_;
        }
        return slot->second;
    }
    // Throws std::out_of_range when there is no value under `port`.
    T& at(std::uint8_t port) {
        T* value = get(port);
        if (value == nullptr) {
            throw std::out_of_range("PortMap::at: no entry for this port");
        }
        return *value;
    }
    const T& at(std::uint8_t port) const { return const_cast<PortMap&>(*this).at(port); }

    iterator find(std::uint8_t port) { return slots_[port] ? iterator(&slots_, port) : end(); }
    const_iterator find(std::uint8_t port) const { return slots_[port] ? const_iterator(&slots_, port) : end(); }
    size_type count(std::uint8_t port) const { return slots_[port] ? 1 : 0; }
    bool contains(std::uint8_t port) const { return slots_[port] != nullptr; }

    // Removes the value under `port`; returns how many were removed (0 or 1).
    size_type erase(std::uint8_t port) {
        auto& slot = slots_[port];
        if (!slot) {
            return 0;
        }
        slot.reset();
        --size_;
        return 1;
    }
    void clear() {
        for (auto& slot : slots_) {
            slot.reset();
        }
        size_ = 0;
    }

    size_type size() const { return size_; }
    bool empty() const { return size_ == 0; }

    iterator begin() { return iterator(&slots_, 0); }
    iterator end() { return iterator(&slots_, kSlots); }
    const_iterator begin() const { return const_iterator(&slots_, 0); }
    const_iterator end() const { return const_iterator(&slots_, kSlots); }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }

private:
    void copyFrom(const PortMap& other) {
        for (std::size_t i = 0; i < kSlots; ++i) {
            if (other.slots_[i]) {
                slots_[i] = std::make_unique<value_type>(*other.slots_[i]);
            }
        }
        size_ = other.size_;
    }

    SlotArray slots_{};
    size_type size_ = 0;
};

}  // namespace corvin::sim
