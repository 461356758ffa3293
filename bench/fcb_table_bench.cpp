// The cost of finding an open's FCB as the FCB table grows: with 10, 1,000
// and 100,000 files already open on the volume, the lookup of a name that
// is open (another reference to its FCB, then its release) and of one that
// is not (a new FCB made, indexed, and deleted at its release). Both should
// stay flat as the table grows: the table's name index finds an FCB without
// walking the table. Also reported: the bytes the blocks of one open handle
// take (FCB, CCB, main resource, pending entry), without the name.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/driver.h"
#include "files/files.h"
#include "hosted/kernel.h"
#include "support/hand_made_mount.h"

namespace {

PWCHAR PoolName(const std::u16string& Name) {
    auto* Buffer = (PWCHAR)ExAllocatePoolWithTag(NonPagedPool, (Name.size() + 1) * sizeof(WCHAR),
                                                 TARVO_POOL_TAG);
    std::memcpy(Buffer, Name.c_str(), (Name.size() + 1) * sizeof(WCHAR));
    return Buffer;
}

std::u16string NameOf(size_t I) {
    std::string Text = "\\dir" + std::to_string(I % 97) + "\\file" + std::to_string(I) + ".txt";
    return std::u16string(Text.begin(), Text.end());
}

// The driver loaded and one mount with Open files open.
class TableRig {
  public:
    explicit TableRig(size_t Open) {
        hosted::BootOptions Options;
        Options.TestClock = false;
        hosted::Boot(Options);
        hosted::LoadDriver(u"VantorQuillon", DriverEntry, &Driver);
        Mount.Create(Driver, TarvoGetGlobal(Driver));
        for (size_t I = 0; I < Open; ++I) {
            Held.push_back(Get(NameOf(I)));
        }
    }
    ~TableRig() {
        for (PFCB Fcb : Held) {
            TarvoFreeFCB(Mount.Vcb, Fcb);
        }
        Mount.Destroy();
        hosted::UnloadDriver(Driver);
        hosted::Shutdown();
    }
    PFCB Get(const std::u16string& Name) {
        return TarvoGetFCB(Mount.Vcb, PoolName(Name), (USHORT)(Name.size() * sizeof(WCHAR)), FALSE);
    }
    tarvo_test::HandMadeMount Mount;
    PDRIVER_OBJECT Driver = nullptr;
    std::vector<PFCB> Held;
};

void OpenOfAnOpenFile(benchmark::State& State) {
    size_t Open = (size_t)State.range(0);
    TableRig Rig(Open);
    std::u16string Name = NameOf(Open / 2);
    for (auto _ : State) {
        PFCB Fcb = Rig.Get(Name);
        TarvoFreeFCB(Rig.Mount.Vcb, Fcb);
    }
    State.counters["open_files"] = (double)Open;
}

void OpenOfAFileNotOpen(benchmark::State& State) {
    size_t Open = (size_t)State.range(0);
    TableRig Rig(Open);
    std::u16string Name = u"\\elsewhere\\new.txt";
    for (auto _ : State) {
        PFCB Fcb = Rig.Get(Name);
        TarvoFreeFCB(Rig.Mount.Vcb, Fcb);
    }
    State.counters["open_files"] = (double)Open;
    State.counters["handle_block_bytes"] =
        (double)(sizeof(FCB) + sizeof(CCB) + sizeof(ERESOURCE) + sizeof(PENDING_ENTRY));
}

BENCHMARK(OpenOfAnOpenFile)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kNanosecond);
BENCHMARK(OpenOfAFileNotOpen)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kNanosecond);

} // namespace

BENCHMARK_MAIN();
