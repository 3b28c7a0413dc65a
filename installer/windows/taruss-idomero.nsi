; The Windows installer of Taruss Időmérő: a per-user installation (no
; administrator rights) into the local application-data Programs folder.
; Built with makensis:
;   makensis -DVERSION=<v> -DAPP_ID=<id> -DPROGRAM=<taruss-idomero.exe>
;            -DLOADER=<WebView2Loader.dll> -DICON=<the program's .ico>
;            -DWIZARD=<164x314 BMP> -DOUTFILE=<setup.exe> taruss-idomero.nsi
; Command line of the installer: /S silent, /passive progress only and no
; questions, /update (with /passive, as the update facility starts it): wait
; for the running program to end, replace it, then start the new version.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh

!ifndef VERSION | APP_ID | PROGRAM | LOADER | ICON | WIZARD | OUTFILE
  !error "VERSION, APP_ID, PROGRAM, LOADER, ICON, WIZARD and OUTFILE must be given with -D"
!endif

!define PRODUCT "Taruss Időmérő"
!define EXE "taruss-idomero.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP_ID}"
; The running program holds the mutex "Local\<APP_ID>-<session id>" for as
; long as it runs (its single-instance mechanism, per user session).
!define MUTEX_PREFIX "Local\${APP_ID}-"
; The WebView2 runtime's client key, per machine and per user.
!define WEBVIEW2_KEY "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1038 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1038 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1038 "FileDescription" "${PRODUCT} telepítő"
VIAddVersionKey /LANG=1038 "CompanyName" "Taruss"
VIAddVersionKey /LANG=1038 "LegalCopyright" "Taruss"

Var Passive
Var Update

!define MUI_ABORTWARNING
; The program's own icon on the installer and the uninstaller, and on their
; windows; beside the welcome and finish pages' text, the same icon.
!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${WIZARD}"
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "A ${PRODUCT} indítása"
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Hungarian"

LangString WebView2Missing 1038 "A ${PRODUCT} ablakához a Microsoft Edge WebView2 futtatókörnyezet kell, \
  de ezen a gépen nem található. A program települ, de csak a futtatókörnyezet telepítése után indul el. \
  Letölthető innen: https://developer.microsoft.com/microsoft-edge/webview2/ (Evergreen Bootstrapper)."
LangString StillRunning 1038 "A futó ${PRODUCT} nem állt le; a frissítés nem cserélte le."

Function .onInit
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/passive" $1
  ${IfNot} ${Errors}
    StrCpy $Passive 1
    SetAutoClose true
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/update" $1
  ${IfNot} ${Errors}
    StrCpy $Update 1
  ${EndIf}
FunctionEnd

Function SkipWhenPassive
  ${If} $Passive == 1
    Abort
  ${EndIf}
FunctionEnd

; Waits until the mutex of the running program is gone (at most a minute):
; the program ends on its own once it has started this installer.
Function WaitForProgramEnd
  System::Call 'kernel32::GetCurrentProcessId() i.r3'
  System::Call 'kernel32::ProcessIdToSessionId(i r3, *i .r4)'
  StrCpy $2 0
  ${Do}
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${MUTEX_PREFIX}$4") p.r0'
    ${If} $0 P= 0
      Return
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r0)'
    IntOp $2 $2 + 1
    ${If} $2 > 300
      DetailPrint "$(StillRunning)"
      SetErrorLevel 2
      Quit
    ${EndIf}
    Sleep 200
  ${Loop}
FunctionEnd

Function CheckWebView2
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\${WEBVIEW2_KEY}" "pv"
  ${If} $0 == ""
    ReadRegStr $0 HKLM "SOFTWARE\${WEBVIEW2_KEY}" "pv"
  ${EndIf}
  ${If} $0 == ""
    ReadRegStr $0 HKCU "Software\${WEBVIEW2_KEY}" "pv"
  ${EndIf}
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    DetailPrint "$(WebView2Missing)"
    ${If} $Passive != 1
      MessageBox MB_OK|MB_ICONINFORMATION "$(WebView2Missing)" /SD IDOK
    ${EndIf}
  ${EndIf}
FunctionEnd

Section "Install"
  ${If} $Update == 1
    Call WaitForProgramEnd
  ${EndIf}
  SetOutPath "$INSTDIR"
  File "/oname=${EXE}" "${PROGRAM}"
  File "/oname=WebView2Loader.dll" "${LOADER}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Taruss"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  Call CheckWebView2
  ${If} $Update == 1
    Exec '"$INSTDIR\${EXE}"'
  ${EndIf}
SectionEnd

; Removes exactly what the installer put in place; the user's settings in the
; roaming application-data folder stay, and the folder goes only when empty.
Section "Uninstall"
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
