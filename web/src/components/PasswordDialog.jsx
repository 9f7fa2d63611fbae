// Dialog "设置密码": the signed-in admin sets their own password.
import { App, Form, Input, Modal } from 'antd';
import { errorText, put } from '../api/client';
import { PASSWORD_PLACEHOLDER, passwordRules } from '../lib/password';

export function PasswordDialog({ open, onClose, onDone }) {
  const [form] = Form.useForm();
  const { message } = App.useApp();

  const submit = async () => {
    let values;
    try {
      values = await form.validateFields();
    } catch {
      return;
    }
    try {
      await put('/auth/password', { password: values.password });
      message.success('密码设置成功');
      form.resetFields();
      onDone();
    } catch (err) {
      message.error(errorText(err, '设置密码失败'));
    }
  };

  return (
    <Modal
      title="设置密码"
      open={open}
      onOk={submit}
      onCancel={() => {
        form.resetFields();
        onClose();
      }}
      okText="确定"
      cancelText="取消"
      destroyOnHidden
    >
      <Form form={form} layout="vertical" preserve={false}>
        <Form.Item name="password" label="新密码" rules={passwordRules}>
          <Input.Password placeholder={PASSWORD_PLACEHOLDER} autoComplete="new-password" />
        </Form.Item>
        <Form.Item
          name="confirm"
          label="确认密码"
          dependencies={['password']}
          rules={[
            { required: true, message: '请再次输入密码' },
            ({ getFieldValue }) => ({
              validator: (_, v) =>
                !v || v === getFieldValue('password')
                  ? Promise.resolve()
                  : Promise.reject(new Error('两次输入的密码不一致')),
            }),
          ]}
        >
          <Input.Password placeholder="再次输入密码" autoComplete="new-password" />
        </Form.Item>
      </Form>
    </Modal>
  );
}
