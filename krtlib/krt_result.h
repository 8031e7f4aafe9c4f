// KRTResult and KRTResultList: the per-package records that operations hand back.
//
// Each record carries a result code and what is known of the package it concerns.
// Raising a record writes it to the diagnostic log together with the source file and
// line that raised it (use KRT_RESULT), so the log shows where every record came from;
// copying a record logs nothing. The list keeps its own copies in the order raised.
// Thread safety: none; a record or list shared between threads needs its owner's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <new>

#include "common/object.h"
#include "common/pointer_list.h"
#include "common/status_code.h"
#include "common/wide_string.h"

class KRTResult : public Object {
  public:
    // Stores the fields (a null string is stored empty) and logs the record as raised
    // at `sourceFile`:`sourceLine`. Memory failure leaves a string empty.
    KRTResult(int32_t code, const char16_t* name, const char16_t* version, const char16_t* file,
              const char16_t* description, int32_t size, const char* sourceFile, int sourceLine);
    // Copies and moves log nothing.
    KRTResult(const KRTResult&) = default;
    KRTResult& operator=(const KRTResult&) = default;
    KRTResult(KRTResult&&) = default;
    KRTResult& operator=(KRTResult&&) = default;
    ~KRTResult() override = default;

    int32_t code;
    WideString name;
    WideString version;
    WideString file;  // the package file, the file the failure concerns, or a script
    WideString description;
    int32_t size;  // the package's file size where known, else 0
};

// Raises a record attributed to the calling source line.
#define KRT_RESULT(code, name, version, file, description, size) \
    KRTResult((code), (name), (version), (file), (description), (size), __FILE__, __LINE__)

// The records of one operation, in the order raised. Appending stores a copy; the list
// owns its copies and releases them with itself.
class KRTResultList : public CopyingPointerList<KRTResult> {
  public:
    // Appends a copy of `record`. Ok; OutOfMemory when the copy or its place cannot be
    // made (the list then keeps that status and refuses further work).
    [[nodiscard]] StatusCode add(const KRTResult& record) {
        return append(const_cast<KRTResult*>(&record));  // only copied, never changed
    }
    // Appends `record` (a record just raised), taking its strings over instead of copying
    // them; as add otherwise.
    [[nodiscard]] StatusCode add(KRTResult&& record) {
        moving_ = &record;
        const StatusCode code = append(&record);
        moving_ = nullptr;
        return code;
    }

  protected:
    KRTResult* duplicateElement(KRTResult* item) override {
        if (item != moving_)
            return CopyingPointerList::duplicateElement(item);
        try {
            return std::make_unique<KRTResult>(std::move(*item)).release();
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }

  private:
    KRTResult* moving_ = nullptr;  // the record add(KRTResult&&) is appending
};
