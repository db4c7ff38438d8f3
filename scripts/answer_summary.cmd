@echo off
rem Appends what Quorbit.exe answers on this machine to a Markdown file, such as a CI job's summary.
rem Usage: answer_summary.cmd PATH\TO\Quorbit.exe FILE
rem The exit status and the /v line as the tool gave them, beside what Windows says of itself: a record,
rem not a check. Status 0 once the record is written, whatever the answer; 1 when there is no exe to ask.
setlocal EnableExtensions DisableDelayedExpansion
if "%~2"=="" (
    echo usage: answer_summary.cmd PATH\TO\Quorbit.exe FILE 1>&2
    exit /b 2
)
if not exist "%~1" (
    echo %~1: no such file 1>&2
    >>"%~2" echo Quorbit.exe was not found at `%~1`: nothing was asked.
    exit /b 1
)
set "answer=%TEMP%\quorbit-answer-%RANDOM%.txt"
"%~1" /v >"%answer%"
set "status=%ERRORLEVEL%"
rem Read with delayed expansion off, so that a "!" in what the exe wrote stays as it is.
set "line="
for /f "usebackq delims=" %%L in ("%answer%") do if not defined line set "line=%%L"
del "%answer%"
set "windows="
for /f "delims=" %%V in ('ver') do if not defined windows set "windows=%%V"
rem The line starts with a space and the byte FE, the OEM code page's square, which the summary's UTF-8
rem cannot hold as it is: it is shown from its words on. (Wine's cmd edits variables only this way.)
if not defined line set "line=(nothing)"
set "line=%line:*Windows=Windows%"
setlocal EnableDelayedExpansion
set "meaning=not 64-bit, or the question could not be asked"
if "!status!"=="0" set "meaning=64-bit"
set "processor=%PROCESSOR_ARCHITECTURE%"
if defined PROCESSOR_ARCHITEW6432 set "processor=!processor! under WOW64 on %PROCESSOR_ARCHITEW6432%"
>>"%~2" echo ### What Quorbit.exe answers here
>>"%~2" echo.
>>"%~2" echo - exit status: **!status!** ^(!meaning!^)
>>"%~2" echo - `Quorbit.exe /v` wrote: `!line!`
>>"%~2" echo - Windows: !windows!; this script's processor: !processor!
echo Quorbit.exe /v: exit status !status!, "!line!"
exit /b 0
