// Object headers and references. Every object is a zero-filled body behind
// a hidden header with its type, pointer and handle counts and its name.
// When the last reference goes the type's Delete runs and the memory is kept
// a while in a quarantine with a dead mark, so that a reference taken or
// dropped on a deleted object is reported instead of corrupting memory.
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <unordered_set>

#include "hosted/verifier.h"
#include "internal.h"

using namespace hosted::ob::internal;

namespace {

// Allocates objects, counts their references and ends them. CreateObject places a header before
// the body, enters it in Live and hands out the first reference. The reference calls check the
// header's mark through LiveHeader and then change the count atomically; the drop to zero goes to
// Destroy, which moves the header from Live to Quarantine. Misuse is reported through the
// verifier. At most this many dead objects are kept, so the 1025th pushes out the oldest.
constexpr size_t QuarantineObjects = 1024;

struct ObjectRegistry {
    std::mutex Lock;
    std::unordered_set<ObjectHeader*> Live;
    std::deque<ObjectHeader*> Quarantine;
};

ObjectRegistry& Objects() {
    static ObjectRegistry* r = new ObjectRegistry;
    return *r;
}

// Delete runs before the registry lock is taken and while the object is still marked live. The
// callback may drop other objects, which enters Destroy again and would deadlock on the lock.
void Destroy(ObjectHeader* h) {
    PVOID body = BodyOf(h);
    if (h->Type != nullptr && h->Type->Delete != nullptr) {
        h->Type->Delete(body);
    }
    ObjectRegistry& r = Objects();
    std::lock_guard guard(r.Lock);
    r.Live.erase(h);
    h->Magic = DeadObject;
    r.Quarantine.push_back(h);
    if (r.Quarantine.size() > QuarantineObjects) {
        ObjectHeader* old = r.Quarantine.front();
        r.Quarantine.pop_front();
        // Header and memory were made separately, by placement new and an aligned operator new, so
        // they are released the same way.
        old->~ObjectHeader();
        ::operator delete(old, std::align_val_t(16));
    }
}

} // namespace

OBJECT_TYPE HostedEventType = {"Event", nullptr, nullptr};
static POBJECT_TYPE EventTypeValue = &HostedEventType;
POBJECT_TYPE* ExEventObjectType = &EventTypeValue;

namespace hosted::ob::internal {

// Returns null after reporting the misuse, so callers just stop. A deleted object can be
// recognized only while the quarantine still holds its memory.
ObjectHeader* LiveHeader(const char* Call, PVOID Body) {
    if (Body == nullptr) {
        hosted::verifier::Report(Call, Body, "object", "NULL object pointer");
        return nullptr;
    }
    ObjectHeader* h = HeaderOf(Body);
    if (h->Magic != LiveObject) {
        hosted::verifier::Report(Call, Body, "object",
                                 h->Magic == DeadObject
                                     ? "used after its last reference was dropped"
                                     : "not an object made by the object manager");
        return nullptr;
    }
    return h;
}

// Takes the namespace lock through FullName, so it must not be called with that lock held.
std::string Describe(PVOID Body) {
    ObjectHeader* h = HeaderOf(Body);
    char address[32];
    std::snprintf(address, sizeof(address), "%p", Body);
    std::string text = std::string(h->Type != nullptr ? h->Type->Name : "?") + " object " + address;
    std::u16string name = FullName(Body);
    if (!name.empty()) {
        text += " \"";
        for (char16_t c : name) {
            text += c < 0x80 ? char(c) : '?';
        }
        text += "\"";
    }
    return text;
}

// The pointers carry no references; they stay valid only while someone else holds the objects.
std::vector<PVOID> LiveObjects() {
    ObjectRegistry& r = Objects();
    std::lock_guard guard(r.Lock);
    std::vector<PVOID> out;
    for (ObjectHeader* h : r.Live) {
        out.push_back(BodyOf(h));
    }
    return out;
}

} // namespace hosted::ob::internal

namespace hosted::ob {

// The caller owns the single reference returned. A body with C++ members must still be constructed
// by the caller, since it is only zeroed here.
NTSTATUS CreateObject(POBJECT_TYPE Type, SIZE_T BodySize, PVOID* Body) {
    if (Type == nullptr || Body == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    void* memory = ::operator new(HeaderSize + BodySize, std::align_val_t(16), std::nothrow);
    if (memory == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* h = new (memory) ObjectHeader();
    h->Magic = LiveObject;
    h->Permanent = false;
    h->Type = Type;
    h->PointerCount.store(1);
    h->HandleCount.store(0);
    h->Directory = nullptr;
    // Clears the body alone; the header before it already holds constructed members.
    std::memset(BodyOf(h), 0, BodySize);
    {
        ObjectRegistry& r = Objects();
        std::lock_guard guard(r.Lock);
        r.Live.insert(h);
    }
    *Body = BodyOf(h);
    return STATUS_SUCCESS;
}

POBJECT_TYPE TypeOf(PVOID Body) {
    ObjectHeader* h = internal::LiveHeader("hosted::ob::TypeOf", Body);
    return h != nullptr ? h->Type : nullptr;
}

LONG_PTR PointerCount(PVOID Body) {
    ObjectHeader* h = internal::LiveHeader("hosted::ob::PointerCount", Body);
    return h != nullptr ? h->PointerCount.load() : 0;
}

LONG_PTR HandleCount(PVOID Body) {
    ObjectHeader* h = internal::LiveHeader("hosted::ob::HandleCount", Body);
    return h != nullptr ? h->HandleCount.load() : 0;
}

// Drops a reference only if another remains: 3 becomes 2 and gives true, while 1 stays 1 and gives
// false, leaving the last drop to the caller. A bad pointer also gives true, as nothing is left to
// drop.
bool DereferenceUnlessLast(PVOID Body) {
    ObjectHeader* h = internal::LiveHeader("ObfDereferenceObject", Body);
    if (h == nullptr) {
        return true;
    }
    LONG_PTR count = h->PointerCount.load();
    while (count > 1) {
        // A failed exchange loads the current count into count, so the loop tests the fresh value.
        if (h->PointerCount.compare_exchange_weak(count, count - 1)) {
            return true;
        }
    }
    return false;
}

} // namespace hosted::ob

LONG_PTR ObfReferenceObject(PVOID Object) {
    ObjectHeader* h = LiveHeader("ObfReferenceObject", Object);
    if (h == nullptr) {
        return 0;
    }
    LONG_PTR count = h->PointerCount.fetch_add(1) + 1;
    // A live object had at least 1 before, so the result should be 2 or more. A result of 1 or
    // less means the count had already reached zero, for instance while Delete is running.
    if (count <= 1) {
        hosted::verifier::Report("ObfReferenceObject", Object, Describe(Object).c_str(),
                                 "referenced after its last reference was dropped");
    }
    return count;
}

LONG_PTR ObfDereferenceObject(PVOID Object) {
    ObjectHeader* h = LiveHeader("ObfDereferenceObject", Object);
    if (h == nullptr) {
        return 0;
    }
    LONG_PTR count = h->PointerCount.fetch_sub(1) - 1;
    // Going from 0 to -1 is reported and returns here, so the object is not destroyed a second
    // time.
    if (count < 0) {
        hosted::verifier::Report("ObfDereferenceObject", Object, Describe(Object).c_str(),
                                 "more references dropped than taken");
        return count;
    }
    if (count == 0) {
        Destroy(h);
    }
    return count;
}

NTSTATUS ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK DesiredAccess,
                                    POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode) {
    ObjectHeader* h = LiveHeader("ObReferenceObjectByPointer", Object);
    if (h == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // A null ObjectType accepts an object of any type.
    if (ObjectType != nullptr && h->Type != ObjectType) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    ObfReferenceObject(Object);
    return STATUS_SUCCESS;
}
