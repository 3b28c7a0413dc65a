; The Windows installer of Taruss Időmérő: a per-user installation (no
; administrator rights) into the local application-data Programs folder.
; Built with makensis:
;   makensis -DVERSION=<v> -DAPP_ID=<id> -DPROGRAM=<taruss-idomero.exe>
;            -DLOADER=<WebView2Loader.dll> -DICON=<the program's .ico>
;            -DWIZARD=<164x314 BMP> -DOUTFILE=<setup.exe> taruss-idomero.nsi
; Command line of the installer: /S silent, /passive progress only and no
; questions, /update (with /passive, as the update facility starts it): wait
; for the running program to end, replace it, then start the new version.
; A running program is never written over: interactively the user is asked
; to close it; passive and silent it is asked to end as by its close button.
; What cannot be replaced or removed fails the run with exit code 2.
; -DEND_WAIT=<seconds>: how long the program may take to end (default 60).

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh
!include WinMessages.nsh

!ifndef VERSION | APP_ID | PROGRAM | LOADER | ICON | WIZARD | OUTFILE
  !error "VERSION, APP_ID, PROGRAM, LOADER, ICON, WIZARD and OUTFILE must be given with -D"
!endif

!define PRODUCT "Taruss Időmérő"
!define EXE "taruss-idomero.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP_ID}"
; The running program holds the mutex "Local\<APP_ID>-<session id>" for as
; long as it runs (its single-instance mechanism, per user session).
!define MUTEX_PREFIX "Local\${APP_ID}-"
; The class of its window: a WM_CLOSE to it ends the program the way its
; close button does (the close-down notice is sent, the children are ended).
!define WINDOW_CLASS "TarussIdomeroWindow"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!ifndef END_WAIT
  !define END_WAIT 60
!endif
; The WebView2 runtime's client key, per machine and per user.
!define WEBVIEW2_KEY "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show
ManifestDPIAware true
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
!define MUI_ABORTWARNING_TEXT "Megszakítja a ${PRODUCT} telepítését?"
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!define MUI_WELCOMEPAGE_TITLE "${PRODUCT} ${VERSION}"
!define MUI_WELCOMEPAGE_TEXT "A telepítő a ${PRODUCT} ${VERSION} változatát teszi fel erre a gépre, az Ön \
  felhasználójának, rendszergazdai jog nélkül. A beállításai megmaradnak.$\r$\n$\r$\nHa a program fut, a \
  telepítő megkéri, hogy előbb lépjen ki belőle.$\r$\n$\r$\nA telepítéshez kattintson a Telepítés gombra."
!insertmacro MUI_PAGE_WELCOME
!define MUI_PAGE_HEADER_TEXT "Telepítés"
!define MUI_PAGE_HEADER_SUBTEXT "A ${PRODUCT} fájljai a helyükre kerülnek."
!define MUI_INSTFILESPAGE_FINISHHEADER_TEXT "Kész"
!define MUI_INSTFILESPAGE_FINISHHEADER_SUBTEXT "A ${PRODUCT} telepítése befejeződött."
!define MUI_INSTFILESPAGE_ABORTHEADER_TEXT "A telepítés nem fejeződött be"
!define MUI_INSTFILESPAGE_ABORTHEADER_SUBTEXT "A korábbi változat, ha volt, változatlanul működik."
!insertmacro MUI_PAGE_INSTFILES
; The page keeps these two defined (it clears others in their place).
!undef MUI_INSTFILESPAGE_ABORTHEADER_TEXT
!undef MUI_INSTFILESPAGE_ABORTHEADER_SUBTEXT
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!define MUI_FINISHPAGE_TITLE "A ${PRODUCT} telepítve"
!define MUI_FINISHPAGE_TEXT "A ${PRODUCT} ${VERSION} a Start menüből indítható.$\r$\n$\r$\nA telepítő \
  bezárásához kattintson a Befejezés gombra."
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "A ${PRODUCT} indítása"
!insertmacro MUI_PAGE_FINISH
!define MUI_PAGE_HEADER_TEXT "A ${PRODUCT} eltávolítása"
!define MUI_PAGE_HEADER_SUBTEXT "A program lekerül erről a gépről; a beállításai megmaradnak."
!define MUI_UNCONFIRMPAGE_TEXT_TOP "A ${PRODUCT} ebből a mappából kerül le. Ha fut, az eltávolító megkéri, \
  hogy előbb lépjen ki belőle. Az eltávolításhoz kattintson az Eltávolítás gombra."
!insertmacro MUI_UNPAGE_CONFIRM
!define MUI_PAGE_HEADER_TEXT "Eltávolítás"
!define MUI_PAGE_HEADER_SUBTEXT "A ${PRODUCT} fájljai lekerülnek."
!define MUI_INSTFILESPAGE_FINISHHEADER_TEXT "Kész"
!define MUI_INSTFILESPAGE_FINISHHEADER_SUBTEXT "A ${PRODUCT} lekerült erről a gépről."
!define MUI_INSTFILESPAGE_ABORTHEADER_TEXT "Az eltávolítás nem fejeződött be"
!define MUI_INSTFILESPAGE_ABORTHEADER_SUBTEXT "A ${PRODUCT} a helyén maradt."
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Hungarian"

LangString WebView2Missing 1038 "A ${PRODUCT} ablakához a Microsoft Edge WebView2 futtatókörnyezet kell, \
  de ezen a gépen nem található. A program települ, de csak a futtatókörnyezet telepítése után indul el. \
  Letölthető innen: https://developer.microsoft.com/microsoft-edge/webview2/ (Evergreen Bootstrapper)."
LangString CloseProgram 1038 "A ${PRODUCT} most fut. Lépjen ki belőle (a tálcán az ikonjának menüjében: \
  Kilépés), majd próbálja újra."
LangString CloseRefused 1038 "A ${PRODUCT} fut, ezért semmi nem változott."
LangString WaitingForProgram 1038 "Várakozás, hogy a futó ${PRODUCT} leálljon…"
LangString StillRunning 1038 "A futó ${PRODUCT} nem állt le, ezért a telepítés nem fejeződött be. \
  A korábbi változat változatlanul működik."
LangString NotReplaced 1038 "A ${PRODUCT} fájljai nem írhatók felül, ezért a telepítés nem fejeződött be."
LangString UnStillRunning 1038 "A futó ${PRODUCT} nem állt le, ezért az eltávolítás nem fejeződött be."
LangString NotRemoved 1038 "A ${PRODUCT} fájljai nem törölhetők, ezért az eltávolítás nem fejeződött be."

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

; Ends the run with exit code 2 after saying why: in the details, and in a
; message box unless the run is silent.
!macro Fail text
  DetailPrint "${text}"
  MessageBox MB_OK|MB_ICONSTOP "${text}" /SD IDOK
  SetErrorLevel 2
  Quit
!macroend

; The same routines for the installer and the uninstaller (whose functions
; carry the "un." prefix).
!macro RunningProgramFunctions un
; $R0 = 1 while the program runs: its mutex exists or its files are still
; locked (the mutex goes a moment before the process has ended).
Function ${un}ProgramRunning
  StrCpy $R0 0
  System::Call 'kernel32::GetCurrentProcessId() i.r3'
  System::Call 'kernel32::ProcessIdToSessionId(i r3, *i .r4)'
  System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${MUTEX_PREFIX}$4") p.r0'
  ${If} $0 P<> 0
    System::Call 'kernel32::CloseHandle(p r0)'
    StrCpy $R0 1
    Return
  ${EndIf}
  ${ForEach} $1 0 1 + 1
    ${If} $1 == 0
      StrCpy $2 "$INSTDIR\${EXE}"
    ${Else}
      StrCpy $2 "$INSTDIR\WebView2Loader.dll"
    ${EndIf}
    ${If} ${FileExists} $2
      ClearErrors
      FileOpen $0 $2 a
      ${If} ${Errors}
        StrCpy $R0 1
      ${Else}
        FileClose $0
      ${EndIf}
    ${EndIf}
  ${Next}
FunctionEnd

; Returns once the program no longer runs; $R1 = 1 when it still ran after
; END_WAIT seconds. Interactively the user closes it, with a retry (a cancel
; ends the run, nothing changed); otherwise its window is asked to close.
Function ${un}EndRunningProgram
  StrCpy $R1 0
  Call ${un}ProgramRunning
  ${If} $R0 == 0
    Return
  ${EndIf}
  ${If} $Passive != 1
  ${AndIfNot} ${Silent}
    ${Do}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(CloseProgram)" /SD IDCANCEL IDRETRY retry
      !insertmacro Fail "$(CloseRefused)"
      retry:
      Call ${un}ProgramRunning
    ${LoopWhile} $R0 == 1
    Return
  ${EndIf}
  DetailPrint "$(WaitingForProgram)"
  IntOp $5 ${END_WAIT} * 5
  ${Do}
    ; Asked each round: a program that was still starting has its window
    ; only later, and one already ending ignores a second close.
    FindWindow $0 "${WINDOW_CLASS}"
    ${If} $0 P<> 0
      System::Call 'user32::PostMessageW(p r0, i ${WM_CLOSE}, p 0, p 0)'
    ${EndIf}
    Sleep 200
    Call ${un}ProgramRunning
    ${If} $R0 == 0
      Return
    ${EndIf}
    IntOp $5 $5 - 1
  ${LoopUntil} $5 <= 0
  StrCpy $R1 1
FunctionEnd
!macroend
!insertmacro RunningProgramFunctions ""
!insertmacro RunningProgramFunctions "un."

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
  Call EndRunningProgram
  ${If} $R1 == 1
    !insertmacro Fail "$(StillRunning)"
  ${EndIf}
  SetOutPath "$INSTDIR"
  ; A file that cannot be written is reported here, not skipped by a
  ; question the silent run would answer itself.
  SetOverwrite try
  ClearErrors
  File "/oname=${EXE}" "${PROGRAM}"
  File "/oname=WebView2Loader.dll" "${LOADER}"
  ${If} ${Errors}
    !insertmacro Fail "$(NotReplaced)"
  ${EndIf}
  SetOverwrite on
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
; The entry and the uninstaller go only once the program's files are gone.
Section "Uninstall"
  Call un.EndRunningProgram
  ${If} $R1 == 1
    !insertmacro Fail "$(UnStillRunning)"
  ${EndIf}
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\WebView2Loader.dll"
  ${If} ${FileExists} "$INSTDIR\${EXE}"
  ${OrIf} ${FileExists} "$INSTDIR\WebView2Loader.dll"
    !insertmacro Fail "$(NotRemoved)"
  ${EndIf}
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  ; The start at log-on, only when it starts this installation (the program
  ; writes the path in quotes; the comparison ignores case, as paths do).
  ReadRegStr $0 HKCU "${RUN_KEY}" "${PRODUCT}"
  ${If} $0 == '"$INSTDIR\${EXE}"'
    DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  ${EndIf}
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
