// The common base of the system's classes.
//
// An Object knows whether it is alive: construction records its own address and
// destruction clears it, so isValid() tells a constructed object from a destroyed one
// or from a null pointer. Classes add their own virtual operations behind these.
// Thread safety: as the derived class.
#pragma once

class Object {
  public:
    Object() noexcept : self_(this) {}
    Object(const Object&) noexcept : self_(this) {}
    Object& operator=(const Object&) noexcept { return *this; }
    virtual ~Object() { self_ = nullptr; }

    // True while the object is constructed and not yet destroyed.
    [[nodiscard]] virtual bool isValid() const { return self_ == this; }

    // True when `object` is non-null and alive.
    [[nodiscard]] static bool isValid(const Object* object) {
        return object != nullptr && object->isValid();
    }

  private:
    const Object* self_;
};
