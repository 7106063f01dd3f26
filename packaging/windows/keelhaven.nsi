; The Windows installer, KeelhavenSetup-<version>.exe, built by scripts/windows-installer:
;   makensis /DVERSION=0.1.2 /DDIST=<build-win/dist/Keelhaven> /DICON=<keelhaven.ico>
;            /DFILES=<generated list of the folder> /DOUTFILE=<KeelhavenSetup-0.1.2.exe>
;            [/DSIGN=<command that signs the file it is given in place>] keelhaven.nsi
;
; Per user, no administrator rights: the program goes to %LOCALAPPDATA%\Programs\Keelhaven,
; a Start menu entry, the Uninstall key and keelhaven:// under HKCU.
;
; The updater starts it with /SILENT /SUPPRESSMSGBOXES /NORESTART /CLOSEAPPLICATIONS and ends
; itself; /VERYSILENT does the same. Such a run shows nothing, waits for the running copy to
; end (closing it if it does not), installs, and starts the program again.

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!ifndef VERSION | DIST | ICON | FILES | OUTFILE
  !error "Pass VERSION, DIST, ICON, FILES and OUTFILE (scripts/windows-installer does)"
!endif

!define APP "Keelhaven"
!define EXE "keelhaven.exe"
!define UNINSTALLER "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Keelhaven"
!define PROTOCOL_KEY "Software\Classes\keelhaven"
!define PUBLISHER "The Keelhaven crew"

; The installer and the uninstaller are signed once written, before the uninstaller is packed.
!ifdef SIGN
  !finalize '${SIGN} "%1"'
  !uninstfinalize '${SIGN} --as ${UNINSTALLER} "%1"'
!endif

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include WinMessages.nsh

Name "${APP}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${APP}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${APP} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${APP}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${APP} Setup"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "Start Keelhaven"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!define MUI_COMPONENTSPAGE_NODESC
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Var NoBoxes      ; /SUPPRESSMSGBOXES: no message box, its default answer instead
Var CloseRunning ; /CLOSEAPPLICATIONS: a copy still running is asked to close
Var StartAfter   ; a silent run over a running copy starts the new one at the end

; Whether the installed program is running: Windows keeps a running program's file from being
; opened for writing.
!macro IsRunning FILE RESULT
  StrCpy ${RESULT} 0
  ${If} ${FileExists} "${FILE}"
    ClearErrors
    FileOpen $9 "${FILE}" a
    ${If} ${Errors}
      StrCpy ${RESULT} 1
    ${Else}
      FileClose $9
    ${EndIf}
  ${EndIf}
!macroend

; A copy of Keelhaven may still be ending (the updater ends itself as this starts): wait for it,
; closing its window once when allowed, for at most 30 s.
Function WaitForRunningCopy
  StrCpy $1 0
  ${Do}
    !insertmacro IsRunning "$INSTDIR\${EXE}" $0
    ${If} $0 = 0
      ${Break}
    ${EndIf}
    ${If} ${Silent}
      StrCpy $StartAfter 1
    ${EndIf}
    ${If} $1 = 20
    ${AndIf} $CloseRunning = 1
      FindWindow $2 "" "${APP}"
      ${If} $2 <> 0
        SendMessage $2 ${WM_CLOSE} 0 0 /TIMEOUT=2000
      ${EndIf}
    ${EndIf}
    ${If} $1 >= 120
      ${If} $NoBoxes = 1
      ${OrIf} ${Silent}
        SetErrorLevel 3
        Quit
      ${EndIf}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "Keelhaven is still running. Close it, then press Retry." IDRETRY retry
      SetErrorLevel 3
      Quit
    retry:
      StrCpy $1 0
    ${EndIf}
    Sleep 250
    IntOp $1 $1 + 1
  ${Loop}
FunctionEnd

Function .onInit
  StrCpy $NoBoxes 0
  StrCpy $CloseRunning 0
  StrCpy $StartAfter 0
  ${GetParameters} $R0
  ${GetOptions} $R0 "/VERYSILENT" $R1
  ${IfNot} ${Errors}
    SetSilent silent
    StrCpy $NoBoxes 1
    StrCpy $CloseRunning 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/SILENT" $R1
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/SUPPRESSMSGBOXES" $R1
  ${IfNot} ${Errors}
    StrCpy $NoBoxes 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/CLOSEAPPLICATIONS" $R1
  ${IfNot} ${Errors}
    StrCpy $CloseRunning 1
    ; The updater's run: its program has just ended to be replaced, and comes back at the end.
    ${If} ${Silent}
      StrCpy $StartAfter 1
    ${EndIf}
  ${EndIf}
  ClearErrors
  ; /NORESTART: nothing here ever asks for a restart of Windows.
  SetRebootFlag false
FunctionEnd

Section "Keelhaven" SecMain
  SectionIn RO
  Call WaitForRunningCopy
  SetOutPath "$INSTDIR"
  ; An update: the module folders of the version before go whole, so none of their files lingers.
  ${If} ${FileExists} "$INSTDIR\${EXE}"
  ${AndIf} ${FileExists} "$INSTDIR\${UNINSTALLER}"
    RMDir /r "$INSTDIR\data"
    RMDir /r "$INSTDIR\qml"
    RMDir /r "$INSTDIR\plugins"
  ${EndIf}
  File /r "${DIST}\*"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  SetShellVarContext current
  CreateShortcut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0

  WriteRegStr HKCU "${PROTOCOL_KEY}" "" "URL:Keelhaven"
  WriteRegStr HKCU "${PROTOCOL_KEY}" "URL Protocol" ""
  WriteRegStr HKCU "${PROTOCOL_KEY}\DefaultIcon" "" '"$INSTDIR\${EXE}",0'
  WriteRegStr HKCU "${PROTOCOL_KEY}\shell\open\command" "" '"$INSTDIR\${EXE}" "%1"'

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\${EXE}",0'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"

  ${If} $StartAfter = 1
    Exec '"$INSTDIR\${EXE}"'
  ${EndIf}
SectionEnd

Function un.onInit
  SetRebootFlag false
FunctionEnd

Section "un.Keelhaven" UnSecMain
  SectionIn RO
  SetShellVarContext current
  ; Every file the installer wrote, by name: the folder may be one the user chose.
  !include "${FILES}"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${APP}.lnk"
  DeleteRegKey HKCU "${PROTOCOL_KEY}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  RMDir "$LOCALAPPDATA\Programs"
  ; What the program made for itself: the runtime files, downloaded installers, a handed-over
  ; session, Qt's cache of the compiled pages; and the elevated copy's runtime files where this
  ; user may remove them (an administrator's uninstall, or a machine where the user is one).
  RMDir /r "$LOCALAPPDATA\${APP}\runtime"
  RMDir /r "$LOCALAPPDATA\${APP}\updates"
  RMDir /r "$LOCALAPPDATA\${APP}\cache"
  Delete "$LOCALAPPDATA\${APP}\session.json"
  RMDir "$LOCALAPPDATA\${APP}"
  ReadEnvStr $0 PROGRAMDATA
  ${If} $0 != ""
    RMDir /r "$0\${APP}\runtime"
    RMDir "$0\${APP}"
  ${EndIf}
SectionEnd

Section /o "un.Remove my settings" UnSecSettings
  ; settings.json and window.json live under APPDATA, else LOCALAPPDATA.
  Delete "$APPDATA\${APP}\settings.json"
  Delete "$APPDATA\${APP}\window.json"
  RMDir "$APPDATA\${APP}"
  Delete "$LOCALAPPDATA\${APP}\settings.json"
  Delete "$LOCALAPPDATA\${APP}\window.json"
  RMDir "$LOCALAPPDATA\${APP}"
SectionEnd
