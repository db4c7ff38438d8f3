@echo off
rem Fails with one line for each file that is not there: a CI job's first step, when another job makes its files.
rem Usage: need_files.cmd FILE...
rem Status 0 when every FILE exists, 1 otherwise (each missing one named on a line of its own, in the form
rem that GitHub Actions shows as an error), 2 when none is named.
setlocal EnableExtensions DisableDelayedExpansion
if "%~1"=="" (
    echo usage: need_files.cmd FILE... 1>&2
    exit /b 2
)
set "missing=0"
:next
if "%~1"=="" goto done
if not exist "%~1" (
    echo ::error::%~1 is missing: the job that makes it did not ^(see that job's log^); nothing here can be checked
    set "missing=1"
)
shift
goto next
:done
exit /b %missing%
