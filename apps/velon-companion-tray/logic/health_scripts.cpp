/*
 * Holds the check script and assembles the configure script, both plain text that PowerShell runs.
 * The configure script first tries for up to ten seconds to open the progress pipe, then handles
 * fast startup, the firewall rule and the network adapters in turn. Each step looks at the current
 * setting and changes it only where needed, and has its own catch, so one failure does not stop
 * the next. DONE goes out last, before the pipe is closed. The step names have to match the keys
 * of the health view's check table, or the reader skips them.
 */
#include "health_scripts.h"

namespace velon::tray {

// Every check has its own try block, so one that throws prints "unknown" and the others still run.
// The Stop preference is what sends ordinary cmdlet errors to those catch blocks. The firewall
// query opts out of it, because a missing rule should come back empty and print "fail". A missing
// HiberbootEnabled value is thrown on purpose: it counts as unreadable here, while the configure
// script writes 0 in that case. For wake on LAN a single Ethernet adapter with the value 1 is
// enough. Only "ok" and "fail" have a meaning of their own to checkRows; any other status shows as
// undetermined.
const std::string_view kCheckScript = R"PS(# Velon Companion: Wake on LAN checks. Prints one line per check: key=status|detail.
$ErrorActionPreference = 'Stop'
$classKey = 'HKLM:\SYSTEM\CurrentControlSet\Control\Class\{4D36E972-E325-11CE-BFC1-08002BE10318}'

# The adapter's driver key is the class subkey whose NetCfgInstanceId is the adapter's device id.
function Find-DriverKey([string]$DeviceId) {
    Get-ChildItem -LiteralPath $classKey -ErrorAction SilentlyContinue |
        Where-Object { $_.GetValue('NetCfgInstanceId') -eq $DeviceId } |
        Select-Object -First 1
}

try {
    $value = (Get-Item -LiteralPath 'HKLM:\SYSTEM\CurrentControlSet\Control\Session Manager\Power').GetValue('HiberbootEnabled')
    if ($null -eq $value) { throw 'HiberbootEnabled is missing' }
    if ($value -eq 0) {
        Write-Output 'FastStartup=ok|Disabled'
    } else {
        Write-Output 'FastStartup=fail|Still enabled - may prevent wake'
    }
} catch {
    Write-Output 'FastStartup=unknown|Could not read registry'
}

try {
    $rule = Get-NetFirewallRule -DisplayName 'ICMP Allow incoming V4 echo request' -ErrorAction SilentlyContinue |
        Where-Object { "$($_.Enabled)" -eq 'True' }
    if ($rule) {
        Write-Output 'IcmpFirewall=ok|Rule present and enabled'
    } else {
        Write-Output 'IcmpFirewall=fail|Rule missing - device may show as offline'
    }
} catch {
    Write-Output 'IcmpFirewall=unknown|Could not read firewall rules'
}

# Read from the driver key: the adapter-property view of the management layer can lag behind it.
try {
    $adapters = @(Get-NetAdapter -Physical | Where-Object { $_.MediaType -eq '802.3' })
    if ($adapters.Count -eq 0) {
        Write-Output 'WakeOnMagicPacket=unknown|No Ethernet adapters found'
    } else {
        $enabled = $false
        foreach ($adapter in $adapters) {
            $key = Find-DriverKey $adapter.DeviceID
            if ($key -and "$($key.GetValue('*WakeOnMagicPacket'))" -eq '1') {
                $enabled = $true
                break
            }
        }
        if ($enabled) {
            Write-Output 'WakeOnMagicPacket=ok|Enabled on adapter(s)'
        } else {
            Write-Output 'WakeOnMagicPacket=fail|Not enabled - device may not wake'
        }
    }
} catch {
    Write-Output 'WakeOnMagicPacket=unknown|Could not read adapter settings'
}
)PS";

// Follows the line that names the progress pipe ($progressPipe).
constexpr std::string_view kConfigureBody = R"PS(
$ErrorActionPreference = 'Stop'
$classKey = 'HKLM:\SYSTEM\CurrentControlSet\Control\Class\{4D36E972-E325-11CE-BFC1-08002BE10318}'
$ruleName = 'ICMP Allow incoming V4 echo request'

# Identification only: the tray that reads the pipe may learn who wrote, never act as them.
# Without the pipe (the tray gone, say) the settings are still applied, just not reported.
$progress = $null
try {
    $pipe = New-Object System.IO.Pipes.NamedPipeClientStream('.', $progressPipe,
        [System.IO.Pipes.PipeDirection]::Out, [System.IO.Pipes.PipeOptions]::None,
        [System.Security.Principal.TokenImpersonationLevel]::Identification)
    $pipe.Connect(10000)
    $progress = New-Object System.IO.StreamWriter($pipe, (New-Object System.Text.ASCIIEncoding))
    $progress.AutoFlush = $true
} catch {
    $progress = $null
}

function Report([string]$Step, [string]$Status) {
    if ($progress) {
        try { $progress.Write("$Step=$Status`n") } catch {}
    }
}

function Find-DriverKey([string]$DeviceId) {
    Get-ChildItem -LiteralPath $classKey -ErrorAction SilentlyContinue |
        Where-Object { $_.GetValue('NetCfgInstanceId') -eq $DeviceId } |
        Select-Object -First 1
}

try {
    $powerKey = 'HKLM:\SYSTEM\CurrentControlSet\Control\Session Manager\Power'
    $current = (Get-Item -LiteralPath $powerKey).GetValue('HiberbootEnabled')
    if ($null -eq $current -or $current -ne 0) {
        Set-ItemProperty -LiteralPath $powerKey -Name 'HiberbootEnabled' -Value 0 -Type DWord
    }
    Report 'FastStartup' 'ok'
} catch {
    Report 'FastStartup' 'failed'
}

try {
    $rule = Get-NetFirewallRule -DisplayName $ruleName -ErrorAction SilentlyContinue |
        Where-Object { "$($_.Enabled)" -eq 'True' }
    if (-not $rule) {
        $shown = (netsh advfirewall firewall show rule name="$ruleName") | Out-String
        if ($shown -notmatch 'Rule Name') {
            netsh advfirewall firewall add rule name="$ruleName" protocol=icmpv4:8,any dir=in action=allow | Out-Null
        } else {
            netsh advfirewall firewall set rule name="$ruleName" new enable=yes | Out-Null
        }
        # A rule that netsh refused is a failed step, not a configured one.
        if ($LASTEXITCODE -ne 0) { throw "netsh exited with $LASTEXITCODE" }
    }
    Report 'IcmpFirewall' 'ok'
} catch {
    Report 'IcmpFirewall' 'failed'
}

try {
    $adapters = @(Get-NetAdapter -Physical | Where-Object { $_.MediaType -eq '802.3' })
    if ($adapters.Count -eq 0) {
        Report 'WakeOnMagicPacket' 'na'
    } else {
        $found = @(foreach ($adapter in $adapters) {
            [pscustomobject]@{ Adapter = $adapter; Key = (Find-DriverKey $adapter.DeviceID) }
        })
        $already = $found | Where-Object { $_.Key -and "$($_.Key.GetValue('*WakeOnMagicPacket'))" -eq '1' }
        if (-not $already) {
            $keywords = @('*WakeOnMagicPacket', '*PME', '*WakeOnMagicPacketFromS5')
            foreach ($entry in $found) {
                if ($entry.Key) {
                    foreach ($keyword in $keywords) {
                        # Value names start with "*": write them literally, not as wildcards.
                        try { [Microsoft.Win32.Registry]::SetValue($entry.Key.Name, $keyword, '1') } catch {}
                    }
                }
                # Restarts the adapter: the brief drop of the connection the user was warned about.
                foreach ($keyword in $keywords) {
                    try {
                        Set-NetAdapterAdvancedProperty -Name $entry.Adapter.Name -RegistryKeyword $keyword -RegistryValue '1'
                    } catch {}
                }
            }
        }
        Report 'WakeOnMagicPacket' 'ok'
    }
} catch {
    Report 'WakeOnMagicPacket' 'failed'
}

Report 'DONE' 'true'
if ($progress) { $progress.Dispose() }
)PS";

// Makes text safe to splice into a script as data: inside single quotes PowerShell expands no
// variables and knows no escapes, so the quote characters are the only ones that need care. The
// curly ones matter as much as the plain one, since each of them could end the string early. For
// example, ab'c becomes 'ab''c'.
std::string powerShellLiteral(std::string_view text) {
  // PowerShell ends a single-quoted string at any of these, and reads two of one as the quote.
  static constexpr std::string_view kQuotes[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};
  std::string out = "'";
  // The index moves on inside the loop, by one byte for ordinary text and by the whole sequence
  // for a quote.
  for (std::size_t i = 0; i < text.size();) {
    bool quoted = false;
    for (std::string_view q : kQuotes) {
      // Compares whole UTF-8 sequences, as a curly quote takes three bytes. No match can begin in
      // the middle of another character, because the first byte of each quote is never a
      // continuation byte.
      if (text.substr(i).starts_with(q)) {
        // The same quote is written twice, not replaced by a plain one, so the script reads back
        // exactly the text it was given.
        out.append(q).append(q);
        i += q.size();
        quoted = true;
        break;
      }
    }
    // Other bytes are copied one at a time, which keeps longer UTF-8 characters intact because
    // their bytes stay in order.
    if (!quoted) out += text[i++];
  }
  return out + "'";
}

std::string configureScript(std::string_view progressPipe) {
  // The assignment has to come before the body, which reads $progressPipe when it connects. The
  // line feeds count too: without the one that ends the comment, the assignment would become part
  // of it and the variable would stay unset. The name goes in as a literal so that no character in
  // it can be run as script code.
  return "# Velon Companion: applies the recommended Wake on LAN settings. Runs elevated and reports\n"
         "# each step as a \"step=status\" line through the progress pipe, ending with DONE=true.\n"
         "$progressPipe = " +
         powerShellLiteral(progressPipe) + "\n" + std::string(kConfigureBody);
}

// Shown to the user as it is, so the line breaks and the three spaces that line up the
// continuation under its bullet are part of the layout. A const at namespace scope is private to
// its source unless declared extern before, so the header has to be included above for other
// sources to link to it.
const std::string_view kManualSteps =
    "These must be configured manually:\n"
    "\n"
    "\u2022  Enable Wake on LAN in your BIOS / UEFI settings\n"
    "   (usually under Power Management or Advanced)\n"
    "\n"
    "\u2022  Update your Ethernet adapter drivers to the latest version\n"
    "\n"
    "For a full setup guide and a video walkthrough, visit velon.app/wake-on-lan.";

}  // namespace velon::tray
