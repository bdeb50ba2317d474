// The shell's failure texts for a request to the local services, said in the
// user's words. The shell's own text (the request line, the connection's
// error) helps a developer and belongs in the console; the user is told what
// happened to the service.

export const DAEMON_UNAVAILABLE_TEXT = 'Agent 服务不可用，请确认后台 Daemon 已启动';

/**
 * The request line and its status become a sentence for the user, the
 * unreachable daemon loses the connection's own error, an undecodable answer
 * is named as such; any other text is the command's own and stands as it is.
 */
export function serviceFailureText(error: string): string {
  const status = /^Daemon HTTP (?:GET )?\S+ (\d{3})\b/.exec(error);
  if (status !== null) {
    const code = Number(status[1]);
    if (code >= 500) return `服务暂时不可用（${code}）`;
    if (code >= 400) return `服务拒绝了请求（${code}）`;
    return `服务返回错误（${code}）`;
  }
  if (error.startsWith(DAEMON_UNAVAILABLE_TEXT)) return DAEMON_UNAVAILABLE_TEXT;
  if (error.startsWith('error decoding response body')) return '服务返回的内容无法识别';
  return error;
}
