@echo off
rem Runs with the environment of job.xml: GREETING and JOB_MODE are set, the
rem runner's own variables are not.
echo batch started: %1 %2
echo GREETING=%GREETING%
vorrin_fixture.exe env env.txt stdin copied_input.txt out "fixture ran" err "a line for standard error"
if errorlevel 1 exit /b %errorlevel%
echo batch done
exit /b 0
