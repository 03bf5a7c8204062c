/*
 * Builds an engine instance, guards the calls into it and copies bytes across its memory boundary.
 * Guest code is entered through Run, which hands a trap to Fail; that marks the instance broken,
 * and CheckUsable then rejects further runs. Read and Write touch the linear memory directly,
 * without entering the guest.
 */
#include "internal/pdfium/instance.hpp"

#include <cstring>
#include <mutex>

#include "internal/pdfium/host.hpp"

namespace zorv::pdfium {
namespace {

std::once_flag g_module_once;

void InitModule() {
  // Process-wide setup has to finish before the first instantiation; concurrent first callers wait
  // here.
  std::call_once(g_module_once, [] {
    wasm::InitRuntime();
    Z_pdfium_init_module();
  });
}

}  // namespace

Instance::Instance(const InstanceOptions& options)
    : host_(std::make_unique<Host>()), memory_limit_(options.memory_limit) {
  // Imported functions receive only `env` or `wasi` and find their state through these pointers,
  // so Host must keep its address.
  host_->env.host = host_.get();
  host_->wasi.host = host_.get();
  host_->memory_limit = options.memory_limit;
}

std::shared_ptr<Instance> Instance::Create(const InstanceOptions& options) {
  InitModule();
  std::shared_ptr<Instance> inst(new Instance(options));
  Host* h = inst->host_.get();
  h->instantiated = true;  // a partly built module is still released by Z_pdfium_free
  inst->Run("instantiate", [h] { Z_pdfium_instantiate(&h->module, &h->env, &h->wasi); });
  inst->Run("initialise", [h] {
    // Order matters: the guest's stack and static constructors must be ready before library code
    // runs on them.
    Z_pdfiumZ_emscripten_stack_init(&h->module);
    Z_pdfiumZ___wasm_call_ctors(&h->module);
    Z_pdfiumZ_PDFiumExt_Init(&h->module);
    Z_pdfiumZ_FPDF_InitLibrary(&h->module);
  });
  inst->scratch_ = inst->Alloc(64);
  // The pointer comes from the guest, so it is checked in 64 bits; in 32 bits 0xFFFFFFF0 + 64
  // would wrap to 0x30 and pass.
  if (std::uint64_t{inst->scratch_} + 64 > inst->MemoryBytes()) {
    throw platform::Error(ErrEngineFailed, "pdfium engine failed: allocation outside its memory");
  }
  return inst;
}

Instance::~Instance() {
  if (host_ && host_->instantiated) {
    // Releases the whole linear memory: whatever the engine still holds goes with it.
    Z_pdfium_free(&host_->module);
  }
}

std::uint64_t Instance::MemoryBytes() const noexcept { return host_->module.w2c_memory.size; }

std::uint64_t Instance::GuestLongjmps() const noexcept { return host_->longjmps; }

Z_pdfium_instance_t* Instance::Module() noexcept { return &host_->module; }

void Instance::CheckUsable(std::string_view what) const {
  if (broken_) {
    throw platform::Error(ErrInstanceUnusable).Wrap(what);
  }
}

void Instance::Fail(std::string_view what, const wasm::Trap& trap) {
  broken_ = true;
  // The trap abandoned any invoke_* frame, so its jump buffer no longer exists.
  host_->longjmp_target = nullptr;
  platform::Error err =
      platform::Error(ErrEngineFailed, std::string(ErrEngineFailed.message) + ": " + trap.Message()).Wrap(what);
  failure_ = err.Message();
  throw err;
}

std::uint32_t Instance::Alloc(std::size_t size) {
  // The size is narrowed to 32 bits below; without this check 4 GiB + 16 would become a request
  // for 16 bytes.
  if (size > 0xFFFFFFF0u) {
    throw platform::Error(ErrGuestMemory);
  }
  std::uint32_t p = 0;
  Run("malloc", [&] { p = Z_pdfiumZ_malloc(&host_->module, static_cast<std::uint32_t>(size)); });
  // Exhaustion is reported without marking the instance broken, unlike a trap inside malloc.
  if (p == 0) {
    throw platform::Error(ErrGuestMemory);
  }
  return p;
}

void Instance::Free(std::uint32_t ptr) noexcept {
  // A broken engine cannot be called; its memory is released as a whole by the destructor.
  if (ptr == 0 || broken_) {
    return;
  }
  try {
    Run("free", [&] { Z_pdfiumZ_free(&host_->module, ptr); });
  } catch (const platform::Error&) {
    // The instance is now broken; the pool discards it.
  }
}

void Instance::Write(std::uint32_t ptr, std::span<const std::byte> bytes) {
  const wasm_rt_memory_t& m = host_->module.w2c_memory;
  if (static_cast<std::uint64_t>(ptr) + bytes.size() > m.size) {
    throw platform::Error(ErrEngineFailed, "pdfium engine failed: write outside its memory");
  }
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) {
    std::memcpy(m.data + ptr, bytes.data(), bytes.size());
  }
}

void Instance::Read(std::uint32_t ptr, std::span<std::byte> out) const {
  const wasm_rt_memory_t& m = host_->module.w2c_memory;
  // Checked before copying, so `out` is untouched when this throws.
  if (static_cast<std::uint64_t>(ptr) + out.size() > m.size) {
    throw platform::Error(ErrEngineFailed, "pdfium engine failed: read outside its memory");
  }
  if (!out.empty()) {
    std::memcpy(out.data(), m.data + ptr, out.size());
  }
}

}  // namespace zorv::pdfium
