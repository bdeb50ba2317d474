// The small marker beside a save button while its form holds edits that
// are not stored yet (and that a reload therefore leaves in place).

export function UnsavedMark({ dirty, testId }: { dirty: boolean; testId: string }) {
  if (!dirty) return null;
  return (
    <span class="unsaved-mark" title="有未保存的修改；保存前不会被自动刷新覆盖" data-testid={testId}>
      未保存
    </span>
  );
}
