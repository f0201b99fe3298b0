// Dialogs from templates declared in code, the standard controls they hold ("Button",
// "Static"), message boxes, common file dialogs, resources and the tray.
#pragma once

#include "platform/gui/gui_user.h"

#include <string>
#include <vector>

using DLGPROC = INT_PTR(CALLBACK*)(HWND, UINT, WPARAM, LPARAM);

// Registers the standard controls ("Button", "Static"); dialogs do it themselves.
void InitCommonControls();

// ---- Dialog templates (coordinates in dialog units: 4 per average character width,
// 8 per character height) ----
struct KX_DIALOG_ITEM {
    std::u16string className; // "Button", "Static", or a registered class
    std::u16string text;
    WORD id = 0;
    DWORD style = 0; // WS_CHILD is implied
    DWORD exStyle = 0;
    short x = 0;
    short y = 0;
    short cx = 0;
    short cy = 0;
};
struct KX_DIALOG_TEMPLATE {
    DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU;
    DWORD exStyle = 0;
    short x = 0;
    short y = 0;
    short cx = 0;
    short cy = 0;
    std::u16string caption;
    LPCWSTR menu = nullptr; // a menu resource, or null
    std::vector<KX_DIALOG_ITEM> items;
};

constexpr UINT DM_GETDEFID = WM_USER + 0;
constexpr UINT DM_SETDEFID = WM_USER + 1;
constexpr WORD DC_HASDEFID = 0x534B;
constexpr int DWLP_MSGRESULT = 0;
constexpr int DWLP_DLGPROC = 8;
constexpr int DWLP_USER = 16;
constexpr LRESULT DLGC_DEFPUSHBUTTON = 0x0010;
constexpr LRESULT DLGC_UNDEFPUSHBUTTON = 0x0020;
constexpr LRESULT DLGC_STATIC = 0x0100;

// Modal: disables the owner, runs its own message loop until EndDialog, and returns
// the value given there (-1 when the dialog could not be made). Headless, whenever the
// loop runs out of messages, it takes the next ModalKind::Dialog answer of the modal
// script (default: the default push button, IDOK), so it never blocks. WM_QUIT ends
// the loop (returns 0) and is posted again for the caller's loop.
INT_PTR DialogBoxIndirectParamW(HINSTANCE instance, const KX_DIALOG_TEMPLATE* dialog, HWND owner,
                                DLGPROC procedure, LPARAM param);
INT_PTR DialogBoxParamW(HINSTANCE instance, LPCWSTR templateName, HWND owner, DLGPROC procedure,
                        LPARAM param);
// Modeless: returns the dialog window; the caller's loop passes its messages through
// IsDialogMessageW.
HWND CreateDialogIndirectParamW(HINSTANCE instance, const KX_DIALOG_TEMPLATE* dialog, HWND owner,
                                DLGPROC procedure, LPARAM param);
HWND CreateDialogParamW(HINSTANCE instance, LPCWSTR templateName, HWND owner, DLGPROC procedure,
                        LPARAM param);
// Modal dialogs end their loop; modeless ones are only marked (the caller destroys them).
BOOL EndDialog(HWND dialog, INT_PTR result);
LRESULT CALLBACK DefDlgProcW(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
// Enter and Escape become WM_COMMAND IDOK (or the default button) and IDCANCEL unless
// the focus control asks for all keys (WM_GETDLGCODE with DLGC_WANTALLKEYS); Tab moves
// the focus between WS_TABSTOP controls. Returns TRUE when the message was for the
// dialog (and so has been handled).
BOOL IsDialogMessageW(HWND dialog, LPMSG message);
HWND GetDlgItem(HWND dialog, int id);
int GetDlgCtrlID(HWND control);
LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam);
BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text);
UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR text, int maxCount);
BOOL CheckDlgButton(HWND dialog, int id, UINT check);
UINT IsDlgButtonChecked(HWND dialog, int id);
BOOL MapDialogRect(HWND dialog, LPRECT rect);
LONG GetDialogBaseUnits();

// ---- Message boxes ----
constexpr UINT MB_OK = 0x0000;
constexpr UINT MB_OKCANCEL = 0x0001;
constexpr UINT MB_ABORTRETRYIGNORE = 0x0002;
constexpr UINT MB_YESNOCANCEL = 0x0003;
constexpr UINT MB_YESNO = 0x0004;
constexpr UINT MB_RETRYCANCEL = 0x0005;
constexpr UINT MB_TYPEMASK = 0x000F;
constexpr UINT MB_ICONHAND = 0x0010;
constexpr UINT MB_ICONERROR = MB_ICONHAND;
constexpr UINT MB_ICONSTOP = MB_ICONHAND;
constexpr UINT MB_ICONQUESTION = 0x0020;
constexpr UINT MB_ICONEXCLAMATION = 0x0030;
constexpr UINT MB_ICONWARNING = MB_ICONEXCLAMATION;
constexpr UINT MB_ICONASTERISK = 0x0040;
constexpr UINT MB_ICONINFORMATION = MB_ICONASTERISK;
constexpr UINT MB_ICONMASK = 0x00F0;
constexpr UINT MB_DEFBUTTON1 = 0x0000;
constexpr UINT MB_DEFBUTTON2 = 0x0100;
constexpr UINT MB_DEFBUTTON3 = 0x0200;
constexpr UINT MB_DEFMASK = 0x0F00;
constexpr UINT MB_APPLMODAL = 0x0000;
constexpr UINT MB_SYSTEMMODAL = 0x1000;
constexpr UINT MB_TASKMODAL = 0x2000;
constexpr UINT MB_SETFOREGROUND = 0x10000;
constexpr UINT MB_TOPMOST = 0x40000;

// The button pressed (IDOK, IDCANCEL, IDYES, ...), or 0 for an unknown box type
// (ERROR_INVALID_PARAMETER). Headless the answer is the next ModalKind::MessageBox
// answer of the modal script when it names one of the box's buttons, else the default
// button; every box is recorded.
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);

// ---- Common file dialogs ----
struct OPENFILENAMEW {
    DWORD lStructSize;
    HWND hwndOwner;
    HINSTANCE hInstance;
    LPCWSTR lpstrFilter; // pairs of description and pattern, each zero-terminated, then a zero
    LPWSTR lpstrCustomFilter;
    DWORD nMaxCustFilter;
    DWORD nFilterIndex;
    LPWSTR lpstrFile; // in: the initial name; out: the chosen path
    DWORD nMaxFile;   // characters in lpstrFile, the terminating zero included
    LPWSTR lpstrFileTitle;
    DWORD nMaxFileTitle;
    LPCWSTR lpstrInitialDir;
    LPCWSTR lpstrTitle;
    DWORD Flags;
    WORD nFileOffset;
    WORD nFileExtension;
    LPCWSTR lpstrDefExt; // appended (after a dot) to a chosen name without extension
    LPARAM lCustData;
    void* lpfnHook;
    LPCWSTR lpTemplateName;
};
constexpr DWORD OFN_READONLY = 0x00000001;
constexpr DWORD OFN_OVERWRITEPROMPT = 0x00000002;
constexpr DWORD OFN_HIDEREADONLY = 0x00000004;
constexpr DWORD OFN_NOCHANGEDIR = 0x00000008;
constexpr DWORD OFN_PATHMUSTEXIST = 0x00000800;
constexpr DWORD OFN_FILEMUSTEXIST = 0x00001000;
constexpr DWORD CDERR_STRUCTSIZE = 0x0001;
constexpr DWORD CDERR_INITIALIZATION = 0x0002;
constexpr DWORD FNERR_BUFFERTOOSMALL = 0x3003;
constexpr DWORD FNERR_INVALIDFILENAME = 0x3002;

// TRUE with the path in lpstrFile; FALSE when cancelled (CommDlgExtendedError 0) or
// failed (its code). Headless the path is the next ModalKind::FileDialog answer (a
// relative one is taken in lpstrInitialDir); none means cancelled. A path that does
// not fit nMaxFile fails with FNERR_BUFFERTOOSMALL and the needed size in the first
// two bytes of lpstrFile; it is never cut.
BOOL GetOpenFileNameW(OPENFILENAMEW* dialog);
BOOL GetSaveFileNameW(OPENFILENAMEW* dialog);
DWORD CommDlgExtendedError();
