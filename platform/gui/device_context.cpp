/*
 * Creates, tracks and destroys device contexts and keeps each one's drawing state: selected pen,
 * brush, font and bitmap, colours, modes, viewport origin and extra clip. Window DCs take their
 * surface, origin and clip from the window's placement under the window lock and are then
 * registered under the GDI lock. Memory DCs start on a default bitmap and draw into whichever
 * bitmap is selected. Selected objects carry a selection count that selecting, saving, restoring
 * and releasing adjust. The calls that take a DC look it up by handle and return their own failure
 * value for an unknown one.
 */
#include "platform/gui/device_context.h"
#include "platform/gui/backend.h"
#include "platform/gui/window_state.h"

#include <algorithm>

namespace kalix::gui {

HDC MakeWindowDc(HWND handle, bool whole, const RECT* updateInClient, bool painting) {
    StartGui();
    const std::shared_ptr<win32::Window> window = win32::FindLocalWindow(handle);
    if (window == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    auto dc = std::make_shared<DeviceContext>();
    dc->kind = whole ? DcKind::Window : DcKind::Client;
    dc->window = handle;
    dc->painting = painting;
    {
        auto lock = win32::WindowLock();
        const Placement placement = PlaceLocked(window, whole);
        // Without a top-level placement the DC gets no target, origin or clip.
        if (placement.topLevel != nullptr) {
            dc->topLevel = placement.topLevel->handle;
            dc->target = SurfaceLocked(*placement.topLevel);
            dc->origin = placement.origin;
            dc->clip = placement.clip;
            // The update rectangle comes in client coordinates; shifting it by the placement
            // origin puts it in the clip's space, e.g. (0,0)-(10,10) with origin (4,30) becomes
            // (4,30)-(14,40).
            if (updateInClient != nullptr) {
                RECT update = *updateInClient;
                OffsetRect(&update, placement.origin.x, placement.origin.y);
                Intersect(&dc->clip, dc->clip, update);
            }
            if (!EffectivelyVisibleLocked(*window)) {
                dc->clip = RECT{0, 0, 0, 0}; // a hidden window draws nowhere
            }
        }
    }
    auto lock = GdiLock();
    // Every new window DC starts from the default state.
    dc->state = DefaultDcStateLocked();
    return AddDcLocked(std::move(dc));
}

bool ReleaseWindowDc(HDC handle) {
    HWND topLevel = nullptr;
    {
        auto lock = GdiLock();
        const std::shared_ptr<DeviceContext> dc = FindDcLocked(handle);
        // Memory DCs are refused here; DeleteDC handles them.
        if (dc == nullptr || dc->kind == DcKind::Memory) {
            return false;
        }
        ReleaseSelections(*dc);
        topLevel = dc->topLevel;
        Gdi().contexts.erase(reinterpret_cast<uintptr_t>(handle));
    }
    // The back end is notified only after the GDI lock is released.
    if (topLevel != nullptr) {
        NotifyWindowChanged(topLevel);
    }
    return true;
}

} // namespace kalix::gui

using namespace kalix::gui;

HDC GetDC(HWND window) {
    return MakeWindowDc(window, false, nullptr, false);
}

HDC GetWindowDC(HWND window) {
    return MakeWindowDc(window, true, nullptr, false);
}

// The window argument is unused: the DC handle alone says what to release.
int ReleaseDC(HWND, HDC dc) {
    return ReleaseWindowDc(dc) ? 1 : 0;
}

// The given DC is ignored. Every memory DC starts on the default bitmap with a 1x1 clip, so it
// draws into one pixel until another bitmap is selected.
HDC CreateCompatibleDC(HDC) {
    auto dc = std::make_shared<DeviceContext>();
    dc->kind = DcKind::Memory;
    auto lock = GdiLock();
    dc->bitmap = DefaultBitmapLocked();
    // The default bitmap is counted as selected like any other, and selecting a new bitmap lowers
    // its count again.
    ++dc->bitmap->selections;
    dc->target = std::get<Bitmap>(dc->bitmap->value).surface;
    dc->clip = RECT{0, 0, 1, 1};
    dc->state = DefaultDcStateLocked();
    return AddDcLocked(std::move(dc));
}

BOOL DeleteDC(HDC handle) {
    auto lock = GdiLock();
    const std::shared_ptr<DeviceContext> dc = FindDcLocked(handle);
    if (dc == nullptr) {
        return FALSE;
    }
    if (dc->kind != DcKind::Memory) {
        // ReleaseWindowDc takes the GDI lock itself, so holding it here would lock it twice.
        lock.unlock();
        return ReleaseWindowDc(handle) ? TRUE : FALSE;
    }
    ReleaseSelections(*dc);
    Gdi().contexts.erase(reinterpret_cast<uintptr_t>(handle));
    return TRUE;
}

HGDIOBJ SelectObject(HDC handle, HGDIOBJ objectHandle) {
    auto lock = GdiLock();
    const std::shared_ptr<DeviceContext> dc = FindDcLocked(handle);
    const std::shared_ptr<GdiObject> object = FindObjectLocked(objectHandle);
    if (dc == nullptr || object == nullptr) {
        return nullptr;
    }
    std::shared_ptr<GdiObject>* slot = nullptr;
    // The variant index picks the slot: 0 pen, 1 brush, 2 font, any other a bitmap.
    switch (object->value.index()) {
    case 0:
        slot = &dc->state.pen;
        break;
    case 1:
        slot = &dc->state.brush;
        break;
    case 2:
        slot = &dc->state.font;
        break;
    default: {
        if (dc->kind != DcKind::Memory) {
            return nullptr; // a bitmap goes into a memory DC only
        }
        const std::shared_ptr<GdiObject> previous = dc->bitmap;
        // The old bitmap's count drops and the new one's rises; the target becomes the new
        // surface, and the clip widens to all of it.
        --previous->selections;
        dc->bitmap = object;
        ++object->selections;
        dc->target = std::get<Bitmap>(object->value).surface;
        dc->clip = RECT{0, 0, dc->target->Width(), dc->target->Height()};
        return reinterpret_cast<HGDIOBJ>(HandleOfLocked(previous));
    }
    }
    // The previous object's handle is returned so the caller can select it back; SelectInto swaps
    // the slot.
    const std::shared_ptr<GdiObject> previous = *slot;
    SelectInto(dc->state, *slot, object);
    return reinterpret_cast<HGDIOBJ>(HandleOfLocked(previous));
}

HGDIOBJ GetCurrentObject(HDC handle, UINT type) {
    auto lock = GdiLock();
    const std::shared_ptr<DeviceContext> dc = FindDcLocked(handle);
    if (dc == nullptr) {
        return nullptr;
    }
    switch (type) {
    case OBJ_PEN:
        return reinterpret_cast<HGDIOBJ>(HandleOfLocked(dc->state.pen));
    case OBJ_BRUSH:
        return reinterpret_cast<HGDIOBJ>(HandleOfLocked(dc->state.brush));
    case OBJ_FONT:
        return reinterpret_cast<HGDIOBJ>(HandleOfLocked(dc->state.font));
    case OBJ_BITMAP:
        return reinterpret_cast<HGDIOBJ>(HandleOfLocked(dc->bitmap));
    default:
        return nullptr;
    }
}

namespace {

// Reads and replaces one field of a DC's state; `fail` when the DC is unknown.
template <typename T, typename Field> T Exchange(HDC handle, Field field, T value, T fail) {
    auto lock = GdiLock();
    const std::shared_ptr<DeviceContext> dc = FindDcLocked(handle);
    if (dc == nullptr) {
        return fail;
    }
    T previous = dc->state.*field;
    dc->state.*field = value;
    return previous;
}

template <typename T, typename Field> T Read(HDC handle, Field field, T fail) {
    auto lock = GdiLock();
    const std::shared_ptr<DeviceContext> dc = FindDcLocked(handle);
    return dc == nullptr ? fail : dc->state.*field;
}

} // namespace

COLORREF SetTextColor(HDC dc, COLORREF color) {
    // Only the low 24 bits are stored, so any high byte of the COLORREF is dropped.
    return Exchange(dc, &DcState::textColor, color & 0x00FFFFFF, CLR_INVALID);
}
COLORREF GetTextColor(HDC dc) {
    return Read(dc, &DcState::textColor, CLR_INVALID);
}
COLORREF SetBkColor(HDC dc, COLORREF color) {
    return Exchange(dc, &DcState::backColor, color & 0x00FFFFFF, CLR_INVALID);
}
COLORREF GetBkColor(HDC dc) {
    return Read(dc, &DcState::backColor, CLR_INVALID);
}
// Modes other than TRANSPARENT and OPAQUE fail with 0 and leave the DC untouched.
int SetBkMode(HDC dc, int mode) {
    if (mode != TRANSPARENT && mode != OPAQUE) {
        return 0;
    }
    return Exchange(dc, &DcState::backMode, mode, 0);
}
int GetBkMode(HDC dc) {
    return Read(dc, &DcState::backMode, 0);
}
UINT SetTextAlign(HDC dc, UINT align) {
    // Any alignment flags are stored as given.
    return Exchange(dc, &DcState::textAlign, align, GDI_ERROR);
}
UINT GetTextAlign(HDC dc) {
    return Read(dc, &DcState::textAlign, GDI_ERROR);
}

int SaveDC(HDC handle) {
    auto lock = GdiLock();
    const std::shared_ptr<DeviceContext> dc = FindDcLocked(handle);
    if (dc == nullptr) {
        return 0;
    }
    // The copy holds its own references to the pen, brush and font, so each one's selection count
    // rises once more for every saved state.
    DcState copy = dc->state;
    for (auto* slot : {&copy.pen, &copy.brush, &copy.font}) {
        if (*slot != nullptr) {
            ++(*slot)->selections;
        }
    }
    dc->saved.push_back(std::move(copy));
    // The reply is the new depth, 1 for the first save, which RestoreDC accepts.
    return static_cast<int>(dc->saved.size());
}

BOOL RestoreDC(HDC handle, int saved) {
    auto lock = GdiLock();
    const std::shared_ptr<DeviceContext> dc = FindDcLocked(handle);
    if (dc == nullptr || dc->saved.empty()) {
        return FALSE;
    }
    const int count = static_cast<int>(dc->saved.size());
    // A positive level counts from the bottom (1 is the first save), a negative one from the top:
    // with three saves, -1 restores the third and 2 the second.
    const int index = saved < 0 ? count + saved : saved - 1;
    if (index < 0 || index >= count) {
        return FALSE;
    }
    DcState current = std::move(dc->state);
    dc->state = std::move(dc->saved[static_cast<size_t>(index)]);
    // The replaced state and every save above the restored one give up their selections, and the
    // stack is cut to the saves below it.
    for (auto* slot : {&current.pen, &current.brush, &current.font}) {
        SelectInto(current, *slot, nullptr);
    }
    for (size_t i = static_cast<size_t>(index) + 1; i < dc->saved.size(); ++i) {
        for (auto* slot : {&dc->saved[i].pen, &dc->saved[i].brush, &dc->saved[i].font}) {
            SelectInto(dc->saved[i], *slot, nullptr);
        }
    }
    dc->saved.resize(static_cast<size_t>(index));
    return TRUE;
}

BOOL SetViewportOrgEx(HDC handle, int x, int y, LPPOINT previous) {
    auto lock = GdiLock();
    const std::shared_ptr<DeviceContext> dc = FindDcLocked(handle);
    if (dc == nullptr) {
        return FALSE;
    }
    if (previous != nullptr) {
        *previous = dc->state.viewport;
    }
    // The extra clip is kept in logical coordinates: move it with the origin.
    OffsetRect(&dc->state.extraClip, dc->state.viewport.x - x, dc->state.viewport.y - y);
    // E.g. moving the origin from (0,0) to (10,5) shifts the extra clip by (-10,-5).
    dc->state.viewport = POINT{x, y};
    return TRUE;
}

int GetClipBox(HDC handle, LPRECT rect) {
    auto lock = GdiLock();
    const std::shared_ptr<DeviceContext> dc = FindDcLocked(handle);
    if (dc == nullptr || rect == nullptr) {
        return 0;
    }
    *rect = ClipInDc(*dc);
    // The reply is 1 for an empty clip and 2 otherwise; 0 means an unknown DC or a null rect.
    return Empty(*rect) ? 1 : 2;
}

int IntersectClipRect(HDC handle, int left, int top, int right, int bottom) {
    auto lock = GdiLock();
    const std::shared_ptr<DeviceContext> dc = FindDcLocked(handle);
    if (dc == nullptr) {
        return 0;
    }
    // Each call narrows the extra clip further, and the reply is judged on the combined clip.
    Intersect(&dc->state.extraClip, dc->state.extraClip, RECT{left, top, right, bottom});
    return Empty(ClipInDc(*dc)) ? 1 : 2;
}
