// Login page: phone and password, token and profile stored on success.
import { useEffect } from 'react';
import { useNavigate } from 'react-router-dom';
import { App, Button, Card, Form, Input } from 'antd';
import { LockOutlined, UserOutlined } from '@ant-design/icons';
import { errorText, post } from '../api/client';
import { LAST_PHONE_KEY, getToken, signIn } from '../lib/storage';
import { TITLE } from '../lib/title';

export default function Login() {
  const navigate = useNavigate();
  const { message } = App.useApp();
  const hasToken = !!getToken();

  useEffect(() => {
    if (hasToken) navigate('/dashboard', { replace: true });
  }, [hasToken, navigate]);

  const onFinish = async ({ phone, password }) => {
    localStorage.setItem(LAST_PHONE_KEY, phone);
    try {
      const data = await post('/auth/login', { phone, password });
      signIn(data.token, data.admin);
      message.success('登录成功');
      navigate('/dashboard', { replace: true });
    } catch (err) {
      message.error(errorText(err, '登录失败'));
    }
  };

  if (hasToken) return null;
  return (
    <div
      style={{
        minHeight: '100vh',
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
        background: '#f0f2f5',
      }}
    >
      <Card title={TITLE} style={{ width: 360 }} styles={{ header: { textAlign: 'center' } }}>
        <Form
          onFinish={onFinish}
          initialValues={{ phone: localStorage.getItem(LAST_PHONE_KEY) || '' }}
          size="large"
        >
          <Form.Item name="phone" rules={[{ required: true, message: '请输入账号' }]}>
            <Input prefix={<UserOutlined />} placeholder="账号（手机号）" autoComplete="username" />
          </Form.Item>
          <Form.Item name="password" rules={[{ required: true, message: '请输入密码' }]}>
            <Input.Password prefix={<LockOutlined />} placeholder="密码" autoComplete="current-password" />
          </Form.Item>
          <Form.Item style={{ marginBottom: 0 }}>
            <Button type="primary" htmlType="submit" block>
              登录
            </Button>
          </Form.Item>
        </Form>
      </Card>
    </div>
  );
}
