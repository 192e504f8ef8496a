// A COM callback object around a C++ function: one template serves every
// WebView2 completion and event handler (each has one Invoke method), as the
// toolchain has no WRL callback helpers.
#pragma once

#include <windows.h>
#include <wrl/client.h>

#include <atomic>
#include <functional>
#include <utility>

namespace velmora::gui {

template <typename I, typename Invoke = decltype(&I::Invoke)>
class Handler;

template <typename I, typename C, typename... A>
class Handler<I, HRESULT (STDMETHODCALLTYPE C::*)(A...)> final : public I {
 public:
  Handler(const IID& iid, std::function<HRESULT(A...)> fn) : iid_(iid), fn_(std::move(fn)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE Invoke(A... args) override { return fn_ ? fn_(args...) : S_OK; }

 private:
  ~Handler() = default;
  const IID iid_;
  std::function<HRESULT(A...)> fn_;
  std::atomic<ULONG> refs_{1};
};

// A new handler of interface I (whose IID is `iid`) calling `fn`.
template <typename I, typename F>
Microsoft::WRL::ComPtr<I> MakeHandler(const IID& iid, F&& fn) {
  Microsoft::WRL::ComPtr<I> p;
  p.Attach(new Handler<I>(iid, std::forward<F>(fn)));
  return p;
}

}  // namespace velmora::gui
