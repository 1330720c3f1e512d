; Setup program of Velon Companion: the two programs under %ProgramFiles%\Velon Companion, the
; service, the tray at sign-in for every user, a Start-menu entry and the Apps list entry.
;
; Defined on makensis' command line (installer/build_setup.sh): VERSION (major.minor.patch),
; COMPANION_EXE, TRAY_EXE, ICON, WIZARD_BITMAP, LICENSE_FILE, OUTFILE, COMPRESSOR; SIGN_COMMAND when
; the build signs.
; Silent: /S for both; the uninstaller takes /PURGE to remove the identity, phones and logs too.

Unicode true
Target amd64-unicode
ManifestDPIAware true
ManifestSupportedOS all
RequestExecutionLevel admin
SetCompressor ${COMPRESSOR}

!include MUI2.nsh
!include LogicLib.nsh
!include nsDialogs.nsh
!include FileFunc.nsh
!include WordFunc.nsh
!include WinMessages.nsh

!define PRODUCT "Velon Companion"
!define PUBLISHER "Velon"
!define SERVICE "VelonCompanion"
!define TRAY_CLASS "VelonCompanionWindow"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "${PRODUCT}"
!define STATE_KEPT_NOTE "The identity, paired phones and settings stay for a later installation."

Name "${PRODUCT}"
Caption "${PRODUCT} Setup"
UninstallCaption "${PRODUCT} Uninstall"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright (c) ${PUBLISHER}"
VIAddVersionKey /LANG=1033 "OriginalFilename" "VelonCompanionSetup-${VERSION}.exe"

!ifdef SIGN_COMMAND
  ; %1 is the file makensis has just written.
  !finalize '${SIGN_COMMAND} "%1"' = 0
  !uninstfinalize '${SIGN_COMMAND} "%1"' = 0
!endif

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${WIZARD_BITMAP}"
!define MUI_UNWELCOMEFINISHPAGE_BITMAP "${WIZARD_BITMAP}"
!define MUI_ABORTWARNING
; The details stay up until the user moves on: they carry the service's own messages.
!define MUI_FINISHPAGE_NOAUTOCLOSE
!define MUI_UNFINISHPAGE_NOAUTOCLOSE
!define MUI_WELCOMEPAGE_TEXT "This installs ${PRODUCT} ${VERSION} for every user of this computer: the bridge service, which runs commands of your paired phones, and the notification-area program.$\r$\n$\r$\nAn installed ${PRODUCT} is updated; its identity, paired phones and settings are kept.$\r$\n$\r$\n$_CLICK"
!define MUI_FINISHPAGE_TEXT "${PRODUCT} is installed and running.$\r$\n$\r$\nTo use your phone away from home, click the ${PRODUCT} icon in the notification area, turn on Remote Bridge, then choose Pair a Phone… and scan the code with the Velon app."
!define MUI_FINISHPAGE_TEXT_LARGE
; The tray starts once the wizard has closed, so that nothing it opens covers the last page.
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT} in the notification area"
!define MUI_FINISHPAGE_RUN_FUNCTION StartTray
!define MUI_UNCONFIRMPAGE_TEXT_TOP "${PRODUCT} will be stopped and removed from this computer."

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_LICENSE "${LICENSE_FILE}"
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
UninstPage custom un.PurgePage un.PurgePageLeave
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_UNPAGE_FINISH

!insertmacro MUI_LANGUAGE "English"

Var Upgrade          ; 1 when an earlier installation was found
Var ServiceWasRunning
Var Purge            ; uninstaller: 1 removes the state folder too
Var PurgeBox

; ---------------------------------------------------------------------------------------------
; Shared by the installer and the uninstaller (NSIS wants separate "un." copies).

!macro SHARED_FUNCTIONS un

; Needs administrator rights: the service and the per-machine entries are the system's.
Function ${un}RequireAdministrator
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    MessageBox MB_ICONSTOP|MB_OK "${PRODUCT} needs administrator rights to be installed or removed." /SD IDOK
    SetErrorLevel 740 ; ERROR_ELEVATION_REQUIRED
    Quit
  ${EndIf}
FunctionEnd

; Closes the tray of every user. In this session each tray is asked to close like Quit does;
; trays of other sessions cannot be reached by a window message and are ended instead.
Function ${un}CloseTrays
  StrCpy $1 0
  ${Do}
    FindWindow $0 "${TRAY_CLASS}" "${PRODUCT}"
    ${If} $0 = 0
    ${OrIf} $1 >= 300
      ${ExitDo}
    ${EndIf}
    ${If} $1 = 0
      DetailPrint "Closing the ${PRODUCT} notification-area program…"
    ${EndIf}
    SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=2000
    IntOp $1 $1 + 1
    Sleep 100
  ${Loop}
  nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM velon-companion-tray.exe'
  Pop $0
  StrCpy $0 "$INSTDIR\velon-companion-tray.exe"
  Call ${un}WaitUntilWritable
FunctionEnd

; Waits (at most a minute) until the file in $0 can be written: a program that has just ended
; may hold its file a moment longer.
Function ${un}WaitUntilWritable
  StrCpy $2 0
  ${Do}
    ${IfNot} ${FileExists} "$0"
      ${ExitDo}
    ${EndIf}
    ClearErrors
    FileOpen $3 "$0" a
    ${IfNot} ${Errors}
      FileClose $3
      ${ExitDo}
    ${EndIf}
    ${If} $2 >= 600
      ${ExitDo}
    ${EndIf}
    IntOp $2 $2 + 1
    Sleep 100
  ${Loop}
FunctionEnd

; Shows the text in $1 in the details, one line of it per entry: the service's own messages are
; what the user may have to act on. (Setup's own steps show in the status line only.)
Function ${un}DetailLines
  SetDetailsPrint both
  StrCpy $2 ""
  StrCpy $3 0
  ${Do}
    StrCpy $4 "$1" 1 $3
    ${If} $4 == ""
    ${OrIf} $4 == "$\n"
      ${If} $2 != ""
        DetailPrint "$2"
      ${EndIf}
      StrCpy $2 ""
      ${IfThen} $4 == "" ${|} ${ExitDo} ${|}
    ${ElseIf} $4 != "$\r"
      StrCpy $2 "$2$4"
    ${EndIf}
    IntOp $3 $3 + 1
  ${Loop}
  SetDetailsPrint textonly
FunctionEnd

!macroend

!insertmacro SHARED_FUNCTIONS ""
!insertmacro SHARED_FUNCTIONS "un."

; ---------------------------------------------------------------------------------------------
; Installer

Function .onInit
  SetShellVarContext all
  SetRegView 64
  Call RequireAdministrator
  Call RequireProgramFolder
FunctionEnd

; The service runs from %ProgramFiles%\${PRODUCT} (velon-companion service install copies itself
; there), and only there does Windows keep other users from changing the programs that run at
; every sign-in and with administrator rights. A folder given with /D= is refused.
Function RequireProgramFolder
  StrCpy $0 "$PROGRAMFILES64\${PRODUCT}"
  StrCpy $1 "$INSTDIR"
  ; One final backslash is the same folder.
  StrCpy $2 "$1" 1 -1
  ${If} $2 == "\"
    StrCpy $1 "$1" -1
  ${EndIf}
  ${If} $1 != $0
    MessageBox MB_ICONSTOP|MB_OK "${PRODUCT} installs only into $0, not into $INSTDIR: there only administrators can change the programs it runs." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
FunctionEnd

; Stops the service and waits until it has stopped (at most a minute). $ServiceWasRunning is 1
; when it was running.
Function StopService
  StrCpy $ServiceWasRunning 0
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 0x1) p.r0'
  ${If} $0 P= 0
    Return
  ${EndIf}
  ; SERVICE_STOP | SERVICE_QUERY_STATUS
  System::Call 'advapi32::OpenServiceW(p r0, w "${SERVICE}", i 0x24) p.r1'
  ${If} $1 P<> 0
    System::Call '*(i, i, i, i, i, i, i) p.r2'
    System::Call 'advapi32::QueryServiceStatus(p r1, p r2) i.r3'
    System::Call '*$2(i, i .r4)'
    ${If} $3 <> 0
    ${AndIf} $4 <> 1
      StrCpy $ServiceWasRunning 1
      DetailPrint "Stopping the ${PRODUCT} service…"
      System::Call 'advapi32::ControlService(p r1, i 1, p r2) i.r3'
      StrCpy $5 0
      ${Do}
        System::Call 'advapi32::QueryServiceStatus(p r1, p r2) i.r3'
        System::Call '*$2(i, i .r4)'
        ${If} $3 = 0
        ${OrIf} $4 = 1
        ${OrIf} $5 >= 600
          ${ExitDo}
        ${EndIf}
        IntOp $5 $5 + 1
        Sleep 100
      ${Loop}
    ${EndIf}
    System::Free $2
    System::Call 'advapi32::CloseServiceHandle(p r1)'
  ${EndIf}
  System::Call 'advapi32::CloseServiceHandle(p r0)'
FunctionEnd

; Started through the shell, the tray runs at the signed-in user's level rather than with the
; installer's administrator rights; without a shell it is started directly.
Function StartTray
  FindWindow $0 "Shell_TrayWnd"
  ${If} $0 <> 0
  ${AndIf} ${FileExists} "$WINDIR\explorer.exe"
    Exec '"$WINDIR\explorer.exe" "$INSTDIR\velon-companion-tray.exe"'
  ${Else}
    Exec '"$INSTDIR\velon-companion-tray.exe"'
  ${EndIf}
FunctionEnd

; Puts back what was there before a failed install: the earlier programs and their running
; service, or nothing at all.
Function RollBack
  SetDetailsPrint both
  DetailPrint "Rolling back…"
  ${If} $Upgrade = 1
    CopyFiles /SILENT "$PLUGINSDIR\earlier\*.*" "$INSTDIR"
    ${If} $ServiceWasRunning = 1
      System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 0x1) p.r0'
      System::Call 'advapi32::OpenServiceW(p r0, w "${SERVICE}", i 0x10) p.r1'
      System::Call 'advapi32::StartServiceW(p r1, i 0, p 0)'
      System::Call 'advapi32::CloseServiceHandle(p r1)'
      System::Call 'advapi32::CloseServiceHandle(p r0)'
    ${EndIf}
    Call StartTray
  ${Else}
    ; A service registered before the failure goes too; the state folder stays.
    nsExec::Exec '"$INSTDIR\velon-companion.exe" service uninstall'
    Pop $0
    ; The folder cannot go while it is this program's working folder.
    SetOutPath "$PLUGINSDIR"
    StrCpy $0 "$INSTDIR\velon-companion.exe"
    Call WaitUntilWritable
    Delete "$INSTDIR\velon-companion.exe"
    Delete "$INSTDIR\velon-companion-tray.exe"
    Delete "$INSTDIR\LICENSE.txt"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
  ${EndIf}
FunctionEnd

Section "${PRODUCT}" SectionMain
  SectionIn RO
  InitPluginsDir
  ; The files extracted, the uninstaller and the shortcut written are nothing to act on.
  SetDetailsPrint textonly

  StrCpy $Upgrade 0
  ${If} ${FileExists} "$INSTDIR\velon-companion.exe"
    StrCpy $Upgrade 1
  ${EndIf}

  ; An upgrade replaces the programs only: the identity, phones and settings live in the state
  ; folder, which setup never touches.
  Call StopService
  Call CloseTrays
  StrCpy $0 "$INSTDIR\velon-companion.exe"
  Call WaitUntilWritable
  ${If} $Upgrade = 1
    CreateDirectory "$PLUGINSDIR\earlier"
    CopyFiles /SILENT "$INSTDIR\*.*" "$PLUGINSDIR\earlier"
  ${EndIf}

  SetOutPath "$INSTDIR"
  File "/oname=velon-companion.exe" "${COMPANION_EXE}"
  File "/oname=velon-companion-tray.exe" "${TRAY_EXE}"
  File "/oname=LICENSE.txt" "${LICENSE_FILE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  DetailPrint "Installing the ${PRODUCT} service…"
  nsExec::ExecToStack '"$INSTDIR\velon-companion.exe" service install'
  Pop $0
  Pop $1
  ${If} $0 != 0
    Call DetailLines
    StrCpy $R1 "$1"
    Call RollBack
    MessageBox MB_ICONSTOP|MB_OK "The ${PRODUCT} service could not be installed:$\r$\n$\r$\n$R1" /SD IDOK
    SetErrorLevel 2
    Abort "The ${PRODUCT} service could not be installed."
  ${EndIf}
  Call DetailLines

  WriteRegStr HKLM "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\velon-companion-tray.exe"'
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\velon-companion-tray.exe" "" "$INSTDIR\velon-companion-tray.exe" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\velon-companion-tray.exe",0'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" "$0"

  ; With pages, the finish page starts it once the user closes the wizard.
  ${If} ${Silent}
    Call StartTray
  ${EndIf}
SectionEnd

; ---------------------------------------------------------------------------------------------
; Uninstaller

Function un.onInit
  SetShellVarContext all
  SetRegView 64
  Call un.RequireAdministrator
  StrCpy $Purge 0
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/PURGE" $1
  ${IfNot} ${Errors}
    StrCpy $Purge 1
  ${EndIf}
FunctionEnd

; Makes a new folder under the system's temporary folder with a protected list (the system and
; the administrators only) from its first moment; its path in $R9, empty when none could be made.
Function un.MakePrivateFolder
  StrCpy $R9 ""
  System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", i 1, *p .r2, p 0) i .r0'
  ${If} $0 = 0
    Return
  ${EndIf}
  ; SECURITY_ATTRIBUTES: nLength, (padding), lpSecurityDescriptor, bInheritHandle.
  System::Call '*(i 24, i 0, p r2, i 0, i 0) p .r3'
  StrCpy $4 0
  ${Do}
    System::Call 'kernel32::GetTickCount() i .r5'
    StrCpy $6 "$WINDIR\Temp\velon-uninstall-$5-$4"
    ; Fails for a name that is taken: whatever stands there is not ours.
    System::Call 'kernel32::CreateDirectoryW(w r6, p r3) i .r0'
    ${If} $0 <> 0
      StrCpy $R9 "$6"
      ${ExitDo}
    ${EndIf}
    IntOp $4 $4 + 1
    ${IfThen} $4 >= 20 ${|} ${ExitDo} ${|}
  ${Loop}
  System::Free $3
  System::Call 'kernel32::LocalFree(p r2)'
FunctionEnd

Function un.PurgePage
  !insertmacro MUI_HEADER_TEXT "Remove the bridge's data" "Choose whether the identity, paired phones and logs go too."
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 36u "Kept, they let a later installation of ${PRODUCT} serve the phones paired now without pairing them again."
  Pop $0
  ${NSD_CreateCheckbox} 0 44u 100% 12u "&Also remove the identity, paired phones and logs"
  Pop $PurgeBox
  ${If} $Purge = 1
    ${NSD_Check} $PurgeBox
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function un.PurgePageLeave
  ${NSD_GetState} $PurgeBox $0
  ${If} $0 = ${BST_CHECKED}
    StrCpy $Purge 1
  ${Else}
    StrCpy $Purge 0
  ${EndIf}
FunctionEnd

Section "Uninstall"
  InitPluginsDir
  SetDetailsPrint textonly
  ${If} $Purge = 1
    ; A purge takes the program folder with it, so it runs from a copy, in a new folder that
    ; only the system and the administrators can change (no user can swap the program or put a
    ; DLL beside it between the copy and the run).
    Call un.MakePrivateFolder
    ${If} $R9 == ""
      MessageBox MB_ICONSTOP|MB_OK "The ${PRODUCT} service could not be removed; nothing else was changed:$\r$\n$\r$\nno private folder could be made for the removal." /SD IDOK
      SetErrorLevel 2
      Abort "The ${PRODUCT} service could not be removed."
    ${EndIf}
    CopyFiles /SILENT "$INSTDIR\velon-companion.exe" "$R9"
    DetailPrint "Removing the ${PRODUCT} service, identity, paired phones and logs…"
    nsExec::ExecToStack '"$R9\velon-companion.exe" service uninstall --purge'
    Pop $0
    Pop $1
    Delete "$R9\velon-companion.exe"
    RMDir "$R9"
  ${Else}
    ; From the program folder itself, which only administrators can change.
    nsExec::ExecToStack '"$INSTDIR\velon-companion.exe" service status'
    Pop $0
    Pop $1
    ClearErrors
    ${WordFind} "$1" "not installed" "E+1{" $2
    ${If} ${Errors}
      DetailPrint "Removing the ${PRODUCT} service…"
      nsExec::ExecToStack '"$INSTDIR\velon-companion.exe" service uninstall'
      Pop $0
      Pop $1
    ${Else}
      ; No service, but its firewall rules and PATH entry may be there still.
      nsExec::ExecToStack '"$INSTDIR\velon-companion.exe" service uninstall'
      Pop $0
      Pop $1
      Call un.DetailLines
      StrCpy $0 0
      StrCpy $1 "The ${PRODUCT} service was not installed."
    ${EndIf}
  ${EndIf}
  ${If} $0 != 0
    Call un.DetailLines
    MessageBox MB_ICONSTOP|MB_OK "The ${PRODUCT} service could not be removed; nothing else was changed:$\r$\n$\r$\n$1" /SD IDOK
    SetErrorLevel 2
    Abort "The ${PRODUCT} service could not be removed."
  ${EndIf}
  Call un.DetailLines
  ${If} $Purge = 0
    SetDetailsPrint both
    DetailPrint "${STATE_KEPT_NOTE}"
    SetDetailsPrint textonly
  ${EndIf}

  Call un.CloseTrays
  StrCpy $0 "$INSTDIR\velon-companion.exe"
  Call un.WaitUntilWritable
  Delete /REBOOTOK "$INSTDIR\velon-companion.exe"
  Delete /REBOOTOK "$INSTDIR\velon-companion-tray.exe"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir /REBOOTOK "$INSTDIR"

  DeleteRegValue HKLM "${RUN_KEY}" "${RUN_VALUE}"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  ; Last, so that whoever waits for the entry to go finds everything else gone already.
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
