// The instant-messaging tab: four platforms, their fields, the save and the
// direct check of the selected platform.

import type { ComponentChildren, JSX } from 'preact';
import type { ImConfig } from '../shared/records';
import { formatChatIds, IM_PLATFORMS, isLarkWebhook, larkModeShown, parseChatIds } from './imConfig';
import type { ImPlatform } from './imConfig';
import type { ImTabModel } from './imTabModel';
import { CardTitle } from './SettingsIcon';
import { useStore } from './store';

const PLATFORM_TABS: Record<ImPlatform, { label: string; description: string }> = {
  telegram: { label: 'Telegram', description: 'BotFather 创建机器人' },
  lark: { label: '飞书', description: '自建应用' },
  dingtalk: { label: '钉钉', description: '机器人应用' },
  whatsapp: { label: 'WhatsApp', description: 'Meta Cloud API' },
};

export function Switch({
  checked,
  label,
  onChange,
  testId,
}: {
  checked: boolean;
  label: string;
  onChange: (checked: boolean) => void;
  testId?: string;
}) {
  return (
    <label class="switch-row">
      <span class="switch">
        <input
          type="checkbox"
          checked={checked}
          data-testid={testId}
          onChange={(e) => onChange((e.currentTarget as HTMLInputElement).checked)}
        />
        <span class="switch-track" />
      </span>
      <span class="switch-label">{label}</span>
    </label>
  );
}

function Field({ label, children }: { label: string; children: ComponentChildren }) {
  return (
    <label class="field">
      <span class="field-label">{label}</span>
      {children}
    </label>
  );
}

function TextInput({
  value,
  placeholder,
  secret = false,
  testId,
  onText,
}: {
  value: string;
  placeholder: string;
  secret?: boolean;
  testId: string;
  onText: (text: string) => void;
}) {
  return (
    <input
      class="text-input"
      type={secret ? 'password' : 'text'}
      value={value}
      placeholder={placeholder}
      autoComplete={secret ? 'off' : undefined}
      spellcheck={false}
      data-testid={testId}
      onInput={(e) => onText((e.currentTarget as HTMLInputElement).value)}
    />
  );
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

function TelegramSection({ form, model }: { form: ImConfig; model: ImTabModel }) {
  const section = form.telegram;
  return (
    <>
      <p class="im-hint">
        在 Telegram 内联系 <code>@BotFather</code> 创建机器人，复制 HTTP API Token。
      </p>
      <Field label="Bot Token">
        <TextInput
          secret
          value={text(section.token)}
          placeholder="123456789:AAH…"
          testId="im-telegram-token"
          onText={(token) => model.editPlatform('telegram', { token })}
        />
      </Field>
      <Field label="允许的会话 ID（英文逗号分隔，留空=接受所有会话）">
        <input
          class="text-input"
          type="text"
          value={formatChatIds(section.allowed_chat_ids)}
          placeholder="123456789, -1001234567890"
          data-testid="im-telegram-chat-ids"
          onInput={(e) => {
            const input = e.currentTarget as HTMLInputElement;
            const ids = parseChatIds(input.value);
            model.editPlatform('telegram', { allowed_chat_ids: ids });
            // The field always shows the list it stands for, also when the list did not change.
            input.value = formatChatIds(ids);
          }}
        />
      </Field>
    </>
  );
}

function LarkSection({ form, model }: { form: ImConfig; model: ImTabModel }) {
  const section = form.lark;
  const webhook = isLarkWebhook(section.connection_mode);
  return (
    <>
      <p class="im-hint">
        在飞书开放平台创建自建应用，开启「机器人」能力，并在事件订阅中选择 <code>使用长连接接收事件</code>
        （WebSocket），订阅 <code>im.message.receive_v1</code>。Zavad会主动与飞书建立长连接，无需公网地址。
      </p>
      <Field label="连接模式">
        <select
          class="text-input"
          value={larkModeShown(section.connection_mode)}
          data-testid="im-lark-mode"
          onChange={(e) => model.editPlatform('lark', { connection_mode: (e.currentTarget as HTMLSelectElement).value })}
        >
          <option value="websocket">WebSocket 长连接（推荐，无需公网地址）</option>
          <option value="webhook">Webhook 回调（需公网地址）</option>
        </select>
      </Field>
      {webhook && (
        <p class="im-hint" data-testid="im-lark-callback">
          在飞书事件订阅中配置回调地址：<code>http://&lt;你的公网地址&gt;:18766/im/webhook/lark</code>。
        </p>
      )}
      <Field label="App ID">
        <TextInput
          value={text(section.app_id)}
          placeholder="cli_xxxxxxxx"
          testId="im-lark-app-id"
          onText={(app_id) => model.editPlatform('lark', { app_id })}
        />
      </Field>
      <Field label="App Secret">
        <TextInput
          secret
          value={text(section.app_secret)}
          placeholder="xxxxxxxx"
          testId="im-lark-app-secret"
          onText={(app_secret) => model.editPlatform('lark', { app_secret })}
        />
      </Field>
      {webhook && (
        <Field label="Verification Token（可选）">
          <TextInput
            secret
            value={text(section.verify_token)}
            placeholder="事件订阅中的校验令牌"
            testId="im-lark-verify-token"
            onText={(verify_token) => model.editPlatform('lark', { verify_token })}
          />
        </Field>
      )}
    </>
  );
}

function DingtalkSection({ form, model }: { form: ImConfig; model: ImTabModel }) {
  const section = form.dingtalk;
  return (
    <>
      <p class="im-hint">
        在钉钉开放平台创建机器人应用，配置消息接收地址：<code>http://&lt;你的公网地址&gt;:18766/im/webhook/dingtalk</code>。
      </p>
      <Field label="AppKey">
        <TextInput
          value={text(section.app_key)}
          placeholder="dingxxxxxxxx"
          testId="im-dingtalk-app-key"
          onText={(app_key) => model.editPlatform('dingtalk', { app_key })}
        />
      </Field>
      <Field label="AppSecret">
        <TextInput
          secret
          value={text(section.app_secret)}
          placeholder="xxxxxxxx"
          testId="im-dingtalk-app-secret"
          onText={(app_secret) => model.editPlatform('dingtalk', { app_secret })}
        />
      </Field>
    </>
  );
}

function WhatsappSection({ form, model }: { form: ImConfig; model: ImTabModel }) {
  const section = form.whatsapp;
  return (
    <>
      <p class="im-hint">
        在 Meta 开发者后台创建 WhatsApp Cloud API 应用，配置 Webhook 回调：
        <code>http://&lt;你的公网地址&gt;:18766/im/webhook/whatsapp</code>。
      </p>
      <Field label="Verify Token（回调验证令牌）">
        <TextInput
          secret
          value={text(section.verify_token)}
          placeholder="自定义验证令牌"
          testId="im-whatsapp-verify-token"
          onText={(verify_token) => model.editPlatform('whatsapp', { verify_token })}
        />
      </Field>
      <Field label="Graph Access Token">
        <TextInput
          secret
          value={text(section.graph_token)}
          placeholder="EAAG…"
          testId="im-whatsapp-graph-token"
          onText={(graph_token) => model.editPlatform('whatsapp', { graph_token })}
        />
      </Field>
      <Field label="Phone Number ID">
        <TextInput
          value={text(section.phone_number_id)}
          placeholder="1122334455667788"
          testId="im-whatsapp-phone-id"
          onText={(phone_number_id) => model.editPlatform('whatsapp', { phone_number_id })}
        />
      </Field>
    </>
  );
}

const SECTIONS: Record<ImPlatform, (props: { form: ImConfig; model: ImTabModel }) => JSX.Element> = {
  telegram: TelegramSection,
  lark: LarkSection,
  dingtalk: DingtalkSection,
  whatsapp: WhatsappSection,
};

export function SettingsImTab({ model }: { model: ImTabModel }) {
  const { imForm: form } = useStore(model.frame.state);
  const tab = useStore(model.state);
  const Section = SECTIONS[tab.platform];
  const enabled = form !== null && form[tab.platform]?.enabled === true;
  return (
    <section class="status-card" data-testid="settings-im-tab">
      <CardTitle icon="message">IM 机器人接入</CardTitle>
      <p class="card-lead">
        通过飞书 / Telegram / WhatsApp / 钉钉 的机器人向Zavad派发任务，执行结果自动回复到原会话。 配置后需重新启动Zavad生效。
      </p>
      <div class="im-tabs" role="tablist">
        {IM_PLATFORMS.map((id) => (
          <button
            type="button"
            role="tab"
            key={id}
            aria-selected={tab.platform === id}
            class={`im-tab${tab.platform === id ? ' active' : ''}`}
            data-testid={`im-tab-${id}`}
            onClick={() => model.selectPlatform(id)}
          >
            <span class="im-tab-label">
              {PLATFORM_TABS[id].label}
              {form !== null && form[id]?.enabled === true && <span class="im-enabled">已启用</span>}
            </span>
            <span class="im-tab-desc">{PLATFORM_TABS[id].description}</span>
          </button>
        ))}
      </div>
      {form === null ? (
        <p class="status-loading">IM 配置加载中…</p>
      ) : (
        <div class="im-panel">
          <Switch
            checked={enabled}
            label={enabled ? '启用该平台' : '未启用'}
            testId="im-enabled"
            onChange={(on) => model.editPlatform(tab.platform, { enabled: on })}
          />
          <Section form={form} model={model} />
          <Switch
            checked={form.reply_result === true}
            label="任务完成后回复执行结果到 IM"
            testId="im-reply-result"
            onChange={(on) => model.setReplyResult(on)}
          />
          <div class="action-row">
            <button
              type="button"
              class="btn primary"
              disabled={tab.saving}
              data-testid="im-save"
              onClick={() => void model.save()}
            >
              {tab.saving ? '保存中…' : '保存 IM 配置'}
            </button>
            <button
              type="button"
              class="btn"
              disabled={tab.testing}
              data-testid="im-check"
              onClick={() => void model.check()}
            >
              {tab.testing ? '验证中…' : '验证当前平台接入'}
            </button>
          </div>
          {tab.status !== '' && (
            <p class={`card-status ${tab.status.startsWith('✅') ? 'ok' : 'err'}`} data-testid="im-status">
              {tab.status}
            </p>
          )}
        </div>
      )}
    </section>
  );
}
