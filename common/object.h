// The common base of the system's classes: it holds nothing and gives each class a
// virtual destructor; classes add their own virtual operations behind it.
// Thread safety: as the derived class.
#pragma once

class Object {
  public:
    virtual ~Object() = default;
};
